// The part of the WebAssembly module that JavaScript calls besides the C API
// itself: it passes 64-bit numbers as doubles (exact up to 2^53, more than
// any archive or date needs), turns the read and write callbacks into calls
// of JavaScript functions (web/zas.js defines them on the module), and
// flattens the stat structures so that JavaScript needs no struct layout.
#include <zas.h>

#include <emscripten.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Module.zaswebReadAt(source, offset, buffer, size): the bytes read into
// buffer, fewer only at the end, or -1 when reading failed.
EM_JS(int, jsReadAt, (int source, double offset, unsigned char* buffer, std::size_t size), {
    return Module.zaswebReadAt(source, offset, buffer, size);
});

// Module.zaswebWriteAt(target, offset, data, size): 0 when written.
EM_JS(int, jsWriteAt, (int target, double offset, const unsigned char* data, std::size_t size), {
    return Module.zaswebWriteAt(target, offset, data, size);
});

// Module.zaswebEvent(target, type, index, size, done, total, path): 0 to go on.
EM_JS(int, jsEvent, (int target, int type, double index, double size, double done, double total, const char* path), {
    return Module.zaswebEvent(target, type, index, size, done, total, path);
});

void* tokenPointer(int token) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(token)); }
int pointerToken(void* user) { return static_cast<int>(reinterpret_cast<std::intptr_t>(user)); }

int readAt(void* user, std::uint64_t offset, void* buffer, std::size_t size, std::size_t* got) {
    const int read = jsReadAt(pointerToken(user), static_cast<double>(offset), static_cast<unsigned char*>(buffer), size);
    if (read < 0 || static_cast<std::size_t>(read) > size)
        return 1;
    *got = static_cast<std::size_t>(read);
    return 0;
}

int writeAt(void* user, std::uint64_t offset, const void* data, std::size_t size) {
    return jsWriteAt(pointerToken(user), static_cast<double>(offset), static_cast<const unsigned char*>(data), size);
}

int onEvent(const zas_event* event, void* user) {
    return jsEvent(pointerToken(user), event->type, static_cast<double>(event->index), static_cast<double>(event->size),
                   static_cast<double>(event->done), static_cast<double>(event->total), event->path);
}

// A whole number of milliseconds that int64 holds, or ZAS_NO_DATE.
std::int64_t millisecondsOf(double value) {
    if (!std::isfinite(value) || std::trunc(value) != value || std::fabs(value) >= 9.2e18)
        return ZAS_NO_DATE;
    return static_cast<std::int64_t>(value);
}

} // namespace

extern "C" {

// Opens an archive of size bytes that Module.zaswebReadAt(source, ...)
// reads. A size past 2^53 (no Blob is that large) is refused.
EMSCRIPTEN_KEEPALIVE int zasweb_open(int source, double size, zas_archive** archive) {
    if (!(size >= 0) || size > 9007199254740992.0) {
        *archive = nullptr;
        return ZAS_E_TOO_LARGE;
    }
    return zas_open_callbacks(readAt, nullptr, tokenPointer(source), static_cast<std::uint64_t>(size), 0, archive);
}

// numbers: size, stored size, offset, date (ms, or NaN), flags, directory
// index, year, month, day, hour, minute, second; strings: path, name,
// directory (pointers valid until the archive is closed).
EMSCRIPTEN_KEEPALIVE int zasweb_stat(const zas_archive* archive, double index, double* numbers, const char** strings) {
    if (!(index >= 0) || index > 4294967295.0)
        return ZAS_E_INDEX;
    zas_stat stat;
    const int status = zas_stat_index(archive, static_cast<std::uint64_t>(index), &stat);
    if (status != ZAS_OK)
        return status;
    numbers[0] = static_cast<double>(stat.size);
    numbers[1] = static_cast<double>(stat.stored_size);
    numbers[2] = static_cast<double>(stat.offset);
    numbers[3] = (stat.flags & ZAS_STAT_HAS_DATE) != 0 ? static_cast<double>(stat.mtime_ms)
                                                       : std::numeric_limits<double>::quiet_NaN();
    numbers[4] = stat.flags;
    numbers[5] = stat.dir_index;
    numbers[6] = stat.date.year;
    numbers[7] = stat.date.month;
    numbers[8] = stat.date.day;
    numbers[9] = stat.date.hour;
    numbers[10] = stat.date.minute;
    numbers[11] = stat.date.second;
    strings[0] = stat.path;
    strings[1] = stat.name;
    strings[2] = stat.directory;
    return ZAS_OK;
}

// numbers: date (ms, or NaN), unsafe; *name: the stored name.
EMSCRIPTEN_KEEPALIVE int zasweb_dir_stat(const zas_archive* archive, double index, double* numbers, const char** name) {
    if (!(index >= 0) || index > 4294967295.0)
        return ZAS_E_INDEX;
    zas_dir_stat stat;
    const int status = zas_dir_stat_index(archive, static_cast<std::uint64_t>(index), &stat);
    if (status != ZAS_OK)
        return status;
    numbers[0] = stat.has_date != 0 ? static_cast<double>(stat.mtime_ms) : std::numeric_limits<double>::quiet_NaN();
    numbers[1] = stat.unsafe;
    *name = stat.name;
    return ZAS_OK;
}

// A writer whose archive goes to Module.zaswebWriteAt(target, ...), and whose
// events go to Module.zaswebEvent(target, ...).
EMSCRIPTEN_KEEPALIVE int zasweb_writer_open(int target, zas_writer** writer) {
    const int status = zas_writer_open_callbacks(writeAt, nullptr, tokenPointer(target), 0, writer);
    if (status != ZAS_OK)
        return status;
    return zas_writer_set_event_callback(*writer, onEvent, tokenPointer(target));
}

EMSCRIPTEN_KEEPALIVE int zasweb_writer_set_option(zas_writer* writer, int option, double value) {
    if (!std::isfinite(value) || std::trunc(value) != value || std::fabs(value) >= 9.2e18)
        return ZAS_E_INVALID;
    return zas_writer_set_option(writer, option, static_cast<std::int64_t>(value));
}

EMSCRIPTEN_KEEPALIVE int zasweb_writer_add_buffer(zas_writer* writer, const char* name, const void* data,
                                                  std::size_t size, double mtime_ms) {
    return zas_writer_add_buffer(writer, name, data, size, millisecondsOf(mtime_ms));
}

EMSCRIPTEN_KEEPALIVE int zasweb_writer_add_dir(zas_writer* writer, const char* name, double mtime_ms) {
    return zas_writer_add_dir(writer, name, millisecondsOf(mtime_ms));
}

} // extern "C"
