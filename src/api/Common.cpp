// The version, the messages of the statuses, and the conversions every part
// of the C API shares.
#include "api/Handles.h"

#include "platform/Platform.h"

namespace {

// 100-nanosecond ticks from 1601-01-01 to 1970-01-01, and per millisecond.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000;
constexpr std::int64_t kTicksPerMillisecond = 10000;

} // namespace

namespace api {

// Turns a caller's path into the engine's form: a null pointer gives an empty string, every '/'
// becomes '\' and nothing else changes, so "a/b\c" gives "a\b\c" and doubled separators stay
// doubled.
zs enginePath(const char* path) {
    zs converted(path != nullptr ? path : "");
    for (char& c : converted)
        if (c == '/')
            c = '\\';
    return converted;
}

bool splitName(const char* name, zs& directory, zs& file) {
    zs path = enginePath(name);
    // The test runs before a leading separator is added, so "", "/" and "data/" give false; after
    // the insert the string always holds a '\', so rfind below never misses.
    if (path.empty() || path.back() == '\\')
        return false;
    if (path.front() != '\\')
        path.insert(path.begin(), '\\');
    // For "data/maps/harbour.map", path is "\data\maps\harbour.map" and last is 10, giving
    // "\data\maps\" and "harbour.map"; a bare "x" gives "\" and "x".
    const std::size_t last = path.rfind('\\');
    directory.assign(path, 0, last + 1);
    file.assign(path, last + 1);
    return true;
}

zs directoryName(const char* name) {
    zs path = enginePath(name);
    // Both ends get a separator only when missing, so "" and "\" both give "\"; nothing else is
    // normalised, so "a//b" keeps its doubled separator.
    if (path.empty() || path.front() != '\\')
        path.insert(path.begin(), '\\');
    if (path.back() != '\\')
        path.push_back('\\');
    return path;
}

bool dateFromMilliseconds(std::int64_t milliseconds, ArchiveDate& date) {
    // Before 1601 no file time holds it, and far ahead the ticks overflow.
    constexpr std::int64_t kLatest = (INT64_MAX - kUnixEpochTicks) / kTicksPerMillisecond;
    // The lower bound is -11644473600000 ms, the start of 1601, which keeps the tick count at zero
    // or above; kLatest keeps milliseconds * 10000 + kUnixEpochTicks within int64.
    if (milliseconds < -kUnixEpochTicks / kTicksPerMillisecond || milliseconds > kLatest)
        return false;
    const FILETIME time = makeFileTime(static_cast<std::uint64_t>(milliseconds * kTicksPerMillisecond + kUnixEpochTicks));
    SYSTEMTIME converted;
    // When the platform cannot turn the file time into calendar fields, no date is given.
    if (!FileTimeToSystemTime(&time, &converted))
        return false;
    date = archiveDateOf(converted);
    return true;
}

bool millisecondsFromDate(const ArchiveDate& date, std::int64_t& milliseconds) {
    // A year of 0 marks a stored date that holds nothing, and no time is made from it.
    if (date.year == 0)
        return false;
    const SYSTEMTIME time = systemTimeOf<SYSTEMTIME>(date);
    FILETIME converted;
    if (!SystemTimeToFileTime(&time, &converted))
        return false;
    const auto ticks = static_cast<std::int64_t>(fileTimeValue(converted));
    // Floor division: dates before 1970 round down too.
    const std::int64_t sinceEpoch = ticks - kUnixEpochTicks;
    // Plain division rounds toward zero: one tick before 1970 gives sinceEpoch -1, -1 / 10000 is
    // 0, the remainder -1 is negative, so the result is -1 ms.
    milliseconds = sinceEpoch / kTicksPerMillisecond - (sinceEpoch % kTicksPerMillisecond < 0 ? 1 : 0);
    return true;
}

zas_date publicDate(const ArchiveDate& date) {
    return zas_date{date.year, date.month, date.dayOfWeek, date.day,
                    date.hour, date.minute, date.second,   date.milliseconds};
}

} // namespace api

extern "C" {

unsigned zas_version_number(void) {
    return ZAS_VERSION_NUMBER;
}

const char* zas_version_string(void) {
    return ZAS_VERSION_STRING;
}

// Every status, known or not, gets a static string, so the result is never null and needs no
// freeing.
const char* zas_strerror(int status) {
    switch (status) {
    case ZAS_OK: return "No error";
    case ZAS_E_INVALID: return "Invalid argument";
    case ZAS_E_NOMEM: return "Out of system memory resources";
    case ZAS_E_OPEN: return "Could not open file";
    case ZAS_E_NOT_ARCHIVE: return "Not an archive of this format";
    case ZAS_E_VERSION: return "Archive of another format version";
    case ZAS_E_DAMAGED: return "Archive header or tables are damaged";
    case ZAS_E_TRUNCATED: return "Archive is truncated: it ends inside its header or tables";
    case ZAS_E_ENTRY_DAMAGED: return "Entry is damaged in the archive";
    case ZAS_E_NOT_FOUND: return "No such entry or file";
    case ZAS_E_INDEX: return "Index out of range";
    case ZAS_E_READ: return "Read error";
    case ZAS_E_WRITE: return "Write error";
    case ZAS_E_CREATE: return "Could not create file";
    case ZAS_E_EXISTS: return "File already exists";
    case ZAS_E_NAME: return "Name not allowed in an archive";
    case ZAS_E_TOO_LARGE: return "Too large for the archive format";
    case ZAS_E_CANCELLED: return "Cancelled";
    case ZAS_E_STATE: return "Not allowed in the handle's present state";
    case ZAS_E_INCOMPLETE: return "Some entries were not extracted";
    case ZAS_E_CHANGED: return "Archive changed on disk since it was opened";
    case ZAS_E_INTERNAL: return "Internal error";
    default: return "Unknown status";
    }
}

} // extern "C"
