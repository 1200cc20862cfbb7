// POSIX side of the platform layer.
#include "platform/Platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <csignal>
#include <cstdio>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#ifdef ZAS_HAVE_IO_URING
#include <liburing.h>

#include <array>
#include <atomic>
#include <memory>
#include <new>
#include <vector>
#endif

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kEpochDifference = 11644473600;
constexpr std::int64_t kTicksPerSecond = 10000000;

// Temporary names: ".zas" and six characters, from a state seeded
// differently from call to call (a clash only costs another try: the files
// are made exclusively).
constexpr char kNameCharacters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::uint64_t nameSeed(const void* owner) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(now.tv_sec) << 20 ^
           reinterpret_cast<std::uintptr_t>(owner) << 24;
}

template <class String>
void appendTemporaryName(String& name, std::uint64_t& state) {
    name += ".zas";
    for (int i = 0; i < 6; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        name += kNameCharacters[(state >> 33) % (sizeof kNameCharacters - 1)];
    }
}

std::string nativePath(const char* path) {
    std::string native(path);
    for (char& c : native)
        if (c == '\\')
            c = '/';
    return native;
}

std::uint64_t fileTimeFromTimespec(const struct timespec& time) {
    const std::int64_t seconds = static_cast<std::int64_t>(time.tv_sec) + kEpochDifference;
    if (seconds < 0)
        return 0; // before 1601: the earliest time there is
    return static_cast<std::uint64_t>(seconds) * kTicksPerSecond + static_cast<std::uint64_t>(time.tv_nsec) / 100;
}

struct timespec timespecFromFileTime(std::uint64_t value) {
    struct timespec time {};
    time.tv_sec = static_cast<time_t>(static_cast<std::int64_t>(value / kTicksPerSecond) - kEpochDifference);
    time.tv_nsec = static_cast<long>(value % kTicksPerSecond) * 100;
    return time;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2);
}

bool isLeapYear(unsigned year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned daysInMonth(unsigned year, unsigned month) {
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// A directory listing in progress.
struct FindState {
    DIR* directory = nullptr;
};

// Fills data from one directory item; false when the item has vanished.
bool describeItem(DIR* directory, const char* name, WIN32_FIND_DATAA* data) {
    const std::size_t length = std::strlen(name);
    if (length >= sizeof data->cFileName)
        return false;
    struct stat item {};
    if (fstatat(dirfd(directory), name, &item, AT_SYMLINK_NOFOLLOW) != 0)
        return false;

    DWORD attributes = 0;
    if (S_ISLNK(item.st_mode)) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        struct stat target {};
        if (fstatat(dirfd(directory), name, &target, 0) == 0)
            item = target; // dangling links keep the link's own description
    }
    if (S_ISDIR(item.st_mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    else if (!S_ISREG(item.st_mode))
        attributes |= FILE_ATTRIBUTE_DEVICE;
    if (attributes == 0)
        attributes = FILE_ATTRIBUTE_NORMAL;

    *data = WIN32_FIND_DATAA{};
    data->dwFileAttributes = attributes;
    data->ftLastWriteTime = makeFileTime(fileTimeFromTimespec(item.st_mtim));
    data->ftLastAccessTime = makeFileTime(fileTimeFromTimespec(item.st_atim));
    data->ftCreationTime = data->ftLastWriteTime;
    const auto size = S_ISREG(item.st_mode) ? static_cast<std::uint64_t>(item.st_size) : 0u;
    data->nFileSizeLow = static_cast<DWORD>(size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    std::memcpy(data->cFileName, name, length + 1);
    return true;
}

BOOL readNextItem(FindState* state, WIN32_FIND_DATAA* data) {
    for (;;) {
        const struct dirent* entry = readdir(state->directory);
        if (entry == nullptr)
            return 0;
        if (describeItem(state->directory, entry->d_name, data))
            return 1;
    }
}

PathHook g_pathHook = nullptr;

// Whether a call may go on with path: the test hook's word when one is set,
// errno as the system would leave it when the hook refuses.
bool pathAllowed(PathUse use, const char* path) {
    if (g_pathHook == nullptr || g_pathHook(use, path))
        return true;
    errno = EACCES;
    return false;
}

// The same for a name inside a directory: the path the hook sees is the
// directory's and the name joined, made only when there is a hook.
bool nameAllowed(PathUse use, const zs& directory, const char* name) {
    if (g_pathHook == nullptr)
        return true;
    std::string path(directory.data(), directory.size());
    if (!path.empty() && path.back() != '\\' && path.back() != '/')
        path += '\\';
    path += name;
    return pathAllowed(use, path.c_str());
}

} // namespace

BOOL SetCurrentDirectoryA(const char* path) {
    if (!pathAllowed(PathUse::read, path))
        return 0;
    return chdir(nativePath(path).c_str()) == 0;
}

HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data) {
    if (!pathAllowed(PathUse::read, pattern))
        return INVALID_HANDLE_VALUE;
    std::string directory = nativePath(pattern);
    if (directory.empty() || directory.back() != '*')
        return INVALID_HANDLE_VALUE;
    directory.pop_back();

    auto* state = new FindState;
    state->directory = opendir(directory.empty() ? "." : directory.c_str());
    if (state->directory == nullptr || !readNextItem(state, data)) {
        if (state->directory != nullptr)
            closedir(state->directory);
        delete state;
        return INVALID_HANDLE_VALUE;
    }
    return state;
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) {
    return readNextItem(static_cast<FindState*>(find), data);
}

BOOL FindClose(HANDLE find) {
    auto* state = static_cast<FindState*>(find);
    closedir(state->directory);
    delete state;
    return 1;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
    const std::uint64_t value = fileTimeValue(*fileTime);
    if (value >> 63)
        return 0;
    const std::uint64_t milliseconds = value / 10000;
    const auto days = static_cast<std::int64_t>(milliseconds / 86400000);
    const std::uint64_t inDay = milliseconds % 86400000;
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    // Day 0 is 1601-01-01, which is 134774 days before 1970-01-01.
    civilFromDays(days - 134774, year, month, day);
    systemTime->wYear = static_cast<WORD>(year);
    systemTime->wMonth = static_cast<WORD>(month);
    systemTime->wDay = static_cast<WORD>(day);
    systemTime->wDayOfWeek = static_cast<WORD>((days + 1) % 7); // 1601-01-01 was a Monday
    systemTime->wHour = static_cast<WORD>(inDay / 3600000);
    systemTime->wMinute = static_cast<WORD>(inDay / 60000 % 60);
    systemTime->wSecond = static_cast<WORD>(inDay / 1000 % 60);
    systemTime->wMilliseconds = static_cast<WORD>(inDay % 1000);
    return 1;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
    const SYSTEMTIME& t = *systemTime;
    if (t.wYear < 1601 || t.wYear > 30827 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 ||
        t.wDay > daysInMonth(t.wYear, t.wMonth) || t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59 ||
        t.wMilliseconds > 999)
        return 0;
    const std::int64_t days = daysFromCivil(t.wYear, t.wMonth, t.wDay) + 134774;
    const std::uint64_t milliseconds =
        static_cast<std::uint64_t>(days) * 86400000 + t.wHour * 3600000u + t.wMinute * 60000u + t.wSecond * 1000u +
        t.wMilliseconds;
    *fileTime = makeFileTime(milliseconds * 10000);
    return 1;
}

BOOL DeleteFileA(const char* path) {
    if (!pathAllowed(PathUse::remove, path))
        return 0;
    const std::string native = nativePath(path);
    struct stat item {};
    // Windows deletes files only; unlink would also take an empty directory
    // on some systems.
    if (lstat(native.c_str(), &item) != 0 || S_ISDIR(item.st_mode))
        return 0;
    return unlink(native.c_str()) == 0;
}

BOOL RemoveDirectoryA(const char* path) {
    if (!pathAllowed(PathUse::remove, path))
        return 0;
    return rmdir(nativePath(path).c_str()) == 0;
}

DWORD GetFileAttributesA(const char* path) {
    // As on Windows, a link is described as a link (and a directory link as a
    // directory too), not as its target; a dangling link still exists.
    if (!pathAllowed(PathUse::inspect, path))
        return INVALID_FILE_ATTRIBUTES;
    const std::string native = nativePath(path);
    struct stat item {};
    if (lstat(native.c_str(), &item) != 0)
        return INVALID_FILE_ATTRIBUTES;
    DWORD attributes = 0;
    if (S_ISLNK(item.st_mode)) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        struct stat target {};
        if (stat(native.c_str(), &target) == 0)
            item = target;
    }
    if (S_ISDIR(item.st_mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    else if (!S_ISREG(item.st_mode))
        attributes |= FILE_ATTRIBUTE_DEVICE;
    if ((item.st_mode & 0222) == 0)
        attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

BOOL CreateDirectoryA(const char* path, LPSECURITY_ATTRIBUTES) {
    if (!pathAllowed(PathUse::makeDirectory, path))
        return 0;
    return mkdir(nativePath(path).c_str(), 0777) == 0;
}

HANDLE CreateFileA(const char* path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags,
                   HANDLE) {
    if (disposition != OPEN_EXISTING) {
        errno = EINVAL;
        return INVALID_HANDLE_VALUE;
    }
    if (!pathAllowed((access & GENERIC_WRITE) != 0 ? PathUse::write : PathUse::read, path))
        return INVALID_HANDLE_VALUE;
    const std::string native = nativePath(path);
    struct stat item {};
    if (stat(native.c_str(), &item) != 0)
        return INVALID_HANDLE_VALUE;
    int mode = 0;
    if (S_ISDIR(item.st_mode)) {
        if ((flags & FILE_FLAG_BACKUP_SEMANTICS) == 0) {
            errno = EISDIR;
            return INVALID_HANDLE_VALUE;
        }
        mode = O_RDONLY | O_DIRECTORY;
    } else {
        const bool reads = (access & GENERIC_READ) != 0;
        const bool writes = (access & GENERIC_WRITE) != 0;
        mode = reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    }
    const int descriptor = open(native.c_str(), mode | O_CLOEXEC);
    if (descriptor < 0)
        return INVALID_HANDLE_VALUE;
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(descriptor));
}

BOOL SetFileTime(HANDLE file, const FILETIME*, const FILETIME* lastAccess, const FILETIME* lastWrite) {
    struct timespec times[2];
    const FILETIME* given[2] = {lastAccess, lastWrite};
    for (int i = 0; i < 2; ++i) {
        if (given[i] == nullptr || fileTimeValue(*given[i]) == 0) {
            times[i].tv_sec = 0;
            times[i].tv_nsec = UTIME_OMIT;
        } else {
            times[i] = timespecFromFileTime(fileTimeValue(*given[i]));
        }
    }
    const auto descriptor = static_cast<int>(reinterpret_cast<std::intptr_t>(file));
    return futimens(descriptor, times) == 0;
}

BOOL CloseHandle(HANDLE handle) {
    return close(static_cast<int>(reinterpret_cast<std::intptr_t>(handle))) == 0;
}

bool isPathTooLong(const char* path) {
    return std::strlen(path) >= PATH_MAX;
}

bool isStoredPathTooLong(std::string_view directoryName, std::string_view fileName) {
    // Below the destination "/" the stored path is the whole path. A longer
    // name than NAME_MAX bytes fails with ENAMETOOLONG on the usual file
    // systems.
    if (directoryName.size() + fileName.size() >= PATH_MAX || fileName.size() > NAME_MAX)
        return true;
    for (std::string_view rest = directoryName; !rest.empty();) {
        const std::size_t end = rest.find('\\');
        if (std::min(end, rest.size()) > NAME_MAX)
            return true;
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return false;
}

std::FILE* openFile(const char* path, const char* mode) {
    errno = 0;
    if (!pathAllowed(std::strpbrk(mode, "wa+") != nullptr ? PathUse::write : PathUse::read, path))
        return nullptr;
    return std::fopen(nativePath(path).c_str(), mode);
}

std::FILE* openRegularFile(const char* path, std::int64_t& length) {
    length = -1;
    errno = 0;
    if (!pathAllowed(PathUse::read, path))
        return nullptr;
    // O_NONBLOCK: opening a fifo for reading would otherwise wait for a
    // writer. It is cleared again for the regular file that remains.
    const int descriptor = open(nativePath(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return nullptr;
    struct stat item {};
    std::FILE* file = nullptr;
    if (fstat(descriptor, &item) == 0 && S_ISREG(item.st_mode) &&
        fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK) == 0)
        file = fdopen(descriptor, "rb");
    if (file == nullptr) {
        close(descriptor);
        return nullptr;
    }
    length = static_cast<std::int64_t>(item.st_size);
    return file;
}

bool openFailureMayPass() {
    return errno == EMFILE || errno == ENFILE;
}

bool describeLinkTarget(const char* path, WIN32_FIND_DATAA&) {
    if (!pathAllowed(PathUse::inspect, path))
        return false;
    // The listing has already described the target.
    struct stat target {};
    return stat(nativePath(path).c_str(), &target) == 0;
}

std::int64_t regularFileLength(std::FILE* file) {
    struct stat item {};
    if (fstat(fileno(file), &item) != 0 || !S_ISREG(item.st_mode))
        return -1;
    return static_cast<std::int64_t>(item.st_size);
}

void setPathHookForTesting(PathHook hook) {
    g_pathHook = hook;
}

namespace {
std::atomic<bool> g_descriptorLinks{true};
} // namespace

void setDescriptorLinksForTesting(bool allowed) {
    g_descriptorLinks = allowed;
}

std::FILE* createFileBeside(const char* path, zs& createdPath) {
    const std::string native = nativePath(path);
    const std::size_t slash = native.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // The file being replaced lends its permission bits, so that re-packing
    // a private archive leaves it private; they are set before anything is
    // written. A new file gets 0666 narrowed by the umask, as from fopen.
    struct stat replaced {};
    const bool replacing = stat(native.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);
    const mode_t mode = replacing ? replaced.st_mode & 0777 : 0666;
    std::uint64_t state = nameSeed(&createdPath);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = native.substr(0, nameStart);
        appendTemporaryName(name, state);
        if (g_pathHook != nullptr &&
            !pathAllowed(PathUse::write, (std::string(path, nameStart) + name.substr(nameStart)).c_str()))
            return nullptr;
        const int descriptor = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (descriptor < 0) {
            if (errno != EEXIST)
                return nullptr;
            continue;
        }
        // The umask narrows the mode it was created with.
        if (replacing)
            fchmod(descriptor, mode);
        std::FILE* file = fdopen(descriptor, "wb+");
        if (file == nullptr) {
            close(descriptor);
            unlink(name.c_str());
            return nullptr;
        }
        // The program path of the new file: path's directory part as the
        // program spelled it, then the new name.
        createdPath.assign(path, nameStart);
        createdPath.append(name, nameStart, std::string::npos);
        return file;
    }
    return nullptr;
}

std::FILE* openScratchFile() {
    // Not tmpfile(): it ignores TMPDIR.
    const char* given = std::getenv("TMPDIR");
    const std::string directory = given != nullptr && *given != '\0' ? given : "/tmp";
    int descriptor = -1;
#ifdef O_TMPFILE
    // A file without a name from the start, where the file system can.
    descriptor = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    if (descriptor < 0) {
        std::string name = directory + "/zasXXXXXX";
        descriptor = mkstemp(name.data());
        if (descriptor < 0)
            return nullptr;
        unlink(name.c_str());
        fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    }
    std::FILE* file = fdopen(descriptor, "wb+");
    if (file == nullptr)
        close(descriptor);
    return file;
}

bool replaceFile(const char* from, const char* to) {
    if (!pathAllowed(PathUse::moveFrom, from) || !pathAllowed(PathUse::moveTo, to))
        return false;
    return std::rename(nativePath(from).c_str(), nativePath(to).c_str()) == 0;
}

bool renameNoReplace(const char* from, const char* to) {
    if (!pathAllowed(PathUse::moveFrom, from) || !pathAllowed(PathUse::moveTo, to))
        return false;
    // A second name, then the first one gone: link() never replaces.
    const std::string source = nativePath(from);
    if (link(source.c_str(), nativePath(to).c_str()) != 0)
        return false;
    unlink(source.c_str());
    return true;
}

bool flushToDisk(std::FILE* file) {
    return std::fflush(file) == 0 && fsync(fileno(file)) == 0;
}

bool flushDirectoryOf(const char* path) {
    // A rename is only on the disk once its directory is: without this a
    // power cut could keep the deletions of a move but not the archive's new
    // name. A file system that cannot sync a directory keeps its names in
    // order anyway.
    if (!pathAllowed(PathUse::inspect, path))
        return false;
    const std::string native = nativePath(path);
    const std::size_t slash = native.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : native.substr(0, slash);
    const int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const bool flushed = fsync(descriptor) == 0 || errno == EINVAL || errno == ENOTSUP;
    close(descriptor);
    return flushed;
}

bool seekFile(std::FILE* file, std::uint64_t offset) {
    return offset <= static_cast<std::uint64_t>(INT64_MAX) && fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool truncateFile(std::FILE* file, std::uint64_t size) {
    return std::fflush(file) == 0 && size <= static_cast<std::uint64_t>(INT64_MAX) &&
           ftruncate(fileno(file), static_cast<off_t>(size)) == 0;
}

bool isSameFile(const char* first, const char* second) {
    if (!pathAllowed(PathUse::inspect, first) || !pathAllowed(PathUse::inspect, second))
        return false;
    struct stat one {};
    struct stat other {};
    return stat(nativePath(first).c_str(), &one) == 0 && stat(nativePath(second).c_str(), &other) == 0 &&
           one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

bool readAt(std::FILE* file, std::uint64_t offset, void* buffer, std::size_t count) {
    const int descriptor = fileno(file);
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (count != 0) {
        const ssize_t got = pread(descriptor, bytes, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        count -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

namespace {

FileIdentity identityOf(const struct stat& item) {
    FileIdentity identity;
    identity.volume = static_cast<std::uint64_t>(item.st_dev);
    identity.file = static_cast<std::uint64_t>(item.st_ino);
    identity.size = static_cast<std::uint64_t>(item.st_size);
    identity.lastWrite = fileTimeFromTimespec(item.st_mtim);
    identity.changed = fileTimeFromTimespec(item.st_ctim);
    return identity;
}

} // namespace

bool identifyOpenFile(std::FILE* file, FileIdentity& identity) {
    struct stat item {};
    if (fstat(fileno(file), &item) != 0)
        return false;
    identity = identityOf(item);
    return true;
}

bool identifyPath(const char* path, FileIdentity& identity) {
    if (!pathAllowed(PathUse::inspect, path))
        return false;
    struct stat item {};
    if (stat(nativePath(path).c_str(), &item) != 0)
        return false;
    identity = identityOf(item);
    return true;
}

bool describeRegularFile(const char* path, std::uint64_t& size, std::uint64_t& lastWrite) {
    if (!pathAllowed(PathUse::inspect, path))
        return false;
    struct stat item {};
    if (stat(nativePath(path).c_str(), &item) != 0 || !S_ISREG(item.st_mode))
        return false;
    size = static_cast<std::uint64_t>(item.st_size);
    lastWrite = fileTimeFromTimespec(item.st_mtim);
    return true;
}

bool DirectoryHandle::open(const zs& path) {
    close();
    m_path = path;
    m_unnamed = untried;
    m_linkThroughProc = false;
    const std::string native = nativePath(path.c_str());
    if (pathAllowed(PathUse::read, path.c_str()))
        m_descriptor = ::open(native.empty() ? "." : native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    m_open = m_descriptor >= 0;
    m_mayPass = !m_open && (errno == EMFILE || errno == ENFILE);
    return m_open;
}

void DirectoryHandle::close() noexcept {
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    m_descriptor = -1;
    m_open = false;
}

bool DirectoryHandle::rename(const char* from, const char* to) const {
    if (!nameAllowed(PathUse::moveFrom, m_path, from) || !nameAllowed(PathUse::moveTo, m_path, to))
        return false;
    return renameat(m_descriptor, from, m_descriptor, to) == 0;
}

bool DirectoryHandle::remove(const char* name) const {
    if (!nameAllowed(PathUse::remove, m_path, name))
        return false;
    return unlinkat(m_descriptor, name, 0) == 0;
}

bool OutputHandle::createIn(const DirectoryHandle& directory, zs& name) {
    close();
    m_mayPass = false;
    std::uint64_t state = nameSeed(this);
    for (int attempt = 0; attempt < 100; ++attempt) {
        name.clear();
        appendTemporaryName(name, state);
        // The mode is narrowed by the umask, as for any new file.
        if (nameAllowed(PathUse::write, directory.m_path, name.c_str()))
            m_descriptor =
                openat(directory.m_descriptor, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (m_descriptor >= 0)
            return true;
        if (errno != EEXIST) {
            m_mayPass = errno == EMFILE || errno == ENFILE;
            return false;
        }
    }
    return false;
}

namespace {

// The path through which an open file can be named: /proc's link to it.
struct DescriptorPath {
    explicit DescriptorPath(int descriptor) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", descriptor); }
    char text[32];
};

// Names the open file descriptor name in directory; errno tells why not.
// The file's descriptor alone names it where the kernel allows that (since
// 6.10 for the process that opened it, before only with a capability), as
// cheaply as creating a file under its name; else its link in /proc does.
bool linkDescriptor(int descriptor, int directoryDescriptor, const char* name, std::atomic<bool>& throughProc) {
#ifdef AT_EMPTY_PATH
    if (!throughProc.load(std::memory_order_relaxed) && g_descriptorLinks.load(std::memory_order_relaxed)) {
        if (linkat(descriptor, "", directoryDescriptor, name, AT_EMPTY_PATH) == 0)
            return true;
        if (errno != ENOENT && errno != EPERM)
            return false;
    }
#endif
    if (linkat(AT_FDCWD, DescriptorPath(descriptor).text, directoryDescriptor, name, AT_SYMLINK_FOLLOW) != 0)
        return false;
    throughProc.store(true, std::memory_order_relaxed);
    return true;
}

} // namespace

bool OutputHandle::createUnnamedIn(const DirectoryHandle& directory, const char* name) {
    close();
    m_mayPass = false;
#ifdef O_TMPFILE
    if (directory.m_unnamed == DirectoryHandle::refused)
        return false;
    // The mode is narrowed by the umask, as for any new file.
    if (nameAllowed(PathUse::write, directory.m_path, name))
        m_descriptor = openat(directory.m_descriptor, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (m_descriptor < 0) {
        m_mayPass = errno == EMFILE || errno == ENFILE;
        if (!m_mayPass)
            directory.m_unnamed = DirectoryHandle::refused;
        return false;
    }
    if (directory.m_unnamed == DirectoryHandle::untried) {
        // Naming it later goes through /proc, which may be missing.
        struct stat item {};
        const bool reachable = fstatat(AT_FDCWD, DescriptorPath(m_descriptor).text, &item, AT_SYMLINK_NOFOLLOW) == 0;
        directory.m_unnamed = reachable ? DirectoryHandle::taken : DirectoryHandle::refused;
        if (!reachable) {
            close();
            return false;
        }
    }
    m_unnamed = true;
    return true;
#else
    (void)directory;
    (void)name;
    return false;
#endif
}

bool OutputHandle::link(const DirectoryHandle& directory, const char* name, bool& taken) {
    taken = false;
    if (!m_unnamed || !nameAllowed(PathUse::moveTo, directory.m_path, name))
        return false;
    if (!linkDescriptor(m_descriptor, directory.m_descriptor, name, directory.m_linkThroughProc)) {
        taken = errno == EEXIST;
        return false;
    }
    m_unnamed = false;
    return true;
}

bool OutputHandle::linkTemporary(const DirectoryHandle& directory, zs& name) {
    if (!m_unnamed)
        return false;
    std::uint64_t state = nameSeed(this);
    for (int attempt = 0; attempt < 100; ++attempt) {
        name.clear();
        appendTemporaryName(name, state);
        if (!nameAllowed(PathUse::write, directory.m_path, name.c_str()))
            return false;
        if (linkDescriptor(m_descriptor, directory.m_descriptor, name.c_str(), directory.m_linkThroughProc)) {
            m_unnamed = false;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool OutputHandle::isOpen() const noexcept {
    return m_descriptor >= 0;
}

bool OutputHandle::write(const void* bytes, std::size_t count) {
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (count != 0) {
        const ssize_t written = ::write(m_descriptor, next, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        next += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

bool OutputHandle::setTimes(std::uint64_t fileTime) {
    const struct timespec times[2] = {timespecFromFileTime(fileTime), timespecFromFileTime(fileTime)};
    return futimens(m_descriptor, times) == 0;
}

bool OutputHandle::close() noexcept {
    if (m_descriptor < 0)
        return true;
    const bool closed = ::close(m_descriptor) == 0;
    m_descriptor = -1;
    m_unnamed = false;
    return closed;
}

bool ensureDirectory(const char* path) {
    if (!pathAllowed(PathUse::makeDirectory, path))
        return false;
    const std::string native = nativePath(path);
    if (mkdir(native.c_str(), 0777) == 0)
        return true;
    // Something stands there: good only when it is a directory (or a link to
    // one).
    struct stat item {};
    return errno == EEXIST && stat(native.c_str(), &item) == 0 && S_ISDIR(item.st_mode);
}

bool setPathTimes(const char* path, std::uint64_t fileTime, bool& reached) {
    const struct timespec times[2] = {timespecFromFileTime(fileTime), timespecFromFileTime(fileTime)};
    if (!pathAllowed(PathUse::date, path)) {
        reached = true; // refused, as the system refuses new times
        return false;
    }
    if (utimensat(AT_FDCWD, nativePath(path).c_str(), times, 0) == 0) {
        reached = true;
        return true;
    }
    // What keeps the path from being opened is passed over; what refuses
    // the new times is reported.
    reached = errno != ENOENT && errno != ENOTDIR && errno != EACCES && errno != ELOOP && errno != ENAMETOOLONG;
    return false;
}

#ifdef ZAS_HAVE_IO_URING

namespace {

std::atomic<bool> g_batchReading{true};

} // namespace

// Each file of a batch is a chain of three queued operations: open into
// the queue's own descriptor table (slot i for the batch's i-th file, no
// descriptor of the process), read its size and one byte more, close. The
// read is hard-linked to the close, which runs whatever the read gave; a
// failed open cancels both.
struct BatchReader::Queue {
    io_uring ring{};
    bool ringSetUp = false;
    std::size_t capacity = 0;
    std::vector<std::string> paths;
    std::vector<std::array<iovec, 2>> pieces;
    std::vector<unsigned char> extra; // the byte past each file's end
    std::vector<int> opened;          // each file's open and read, as they ended
    std::vector<int> got;

    Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    ~Queue() {
        if (ringSetUp)
            io_uring_queue_exit(&ring);
    }
};

BatchReader::BatchReader(std::size_t capacity) {
    if (capacity == 0 || !g_batchReading.load(std::memory_order_relaxed))
        return;
    try {
        auto queue = std::make_unique<Queue>();
        queue->capacity = capacity;
        queue->paths.resize(capacity);
        queue->pieces.resize(capacity);
        queue->extra.resize(capacity);
        queue->opened.resize(capacity);
        queue->got.resize(capacity);
        // Refused (an old kernel, a sandbox): the caller reads each file.
        if (io_uring_queue_init(static_cast<unsigned>(3 * capacity), &queue->ring, 0) != 0)
            return;
        queue->ringSetUp = true;
        if (io_uring_register_files_sparse(&queue->ring, static_cast<unsigned>(capacity)) != 0)
            return;
        m_queue = std::move(queue);
    } catch (const std::bad_alloc&) {
    }
}

BatchReader::~BatchReader() = default;

void BatchReader::read(File* files, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        files[i].read = false;
    // A path hook sees every path the program uses: with one set, the caller
    // opens each file where the hook can see it.
    if (m_queue == nullptr || g_pathHook != nullptr || count == 0)
        return;
    Queue& queue = *m_queue;
    count = std::min(count, queue.capacity);
    // The paths first: should that fail, nothing is queued yet.
    for (std::size_t i = 0; i < count; ++i)
        queue.paths[i] = nativePath(files[i].path);
    for (std::size_t i = 0; i < count; ++i) {
        const auto slot = static_cast<unsigned>(i);
        queue.pieces[i] = {iovec{files[i].into, files[i].size}, iovec{&queue.extra[i], 1}};
        queue.opened[i] = -ECANCELED;
        queue.got[i] = -ECANCELED;
        // O_NONBLOCK: as InputHandle opens, never waiting for a fifo's writer.
        io_uring_sqe* open = io_uring_get_sqe(&queue.ring);
        io_uring_prep_openat_direct(open, AT_FDCWD, queue.paths[i].c_str(), O_RDONLY | O_NONBLOCK, 0, slot);
        open->flags |= IOSQE_IO_LINK;
        io_uring_sqe_set_data64(open, 3 * i);
        io_uring_sqe* read = io_uring_get_sqe(&queue.ring);
        io_uring_prep_readv(read, static_cast<int>(slot), queue.pieces[i].data(), 2, 0);
        read->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
        io_uring_sqe_set_data64(read, 3 * i + 1);
        io_uring_sqe* close = io_uring_get_sqe(&queue.ring);
        io_uring_prep_close_direct(close, slot);
        io_uring_sqe_set_data64(close, 3 * i + 2);
    }
    int submitted = 0;
    do
        submitted = io_uring_submit(&queue.ring);
    while (submitted == -EINTR);
    bool whole = submitted == static_cast<int>(3 * count);
    // Every operation handed over is waited for: until its end the system
    // may write into the caller's memory.
    for (int reaped = 0; reaped < submitted; ++reaped) {
        io_uring_cqe* done = nullptr;
        int waited = 0;
        do
            waited = io_uring_wait_cqe(&queue.ring, &done);
        while (waited == -EINTR);
        if (waited != 0) { // not on a queue that was set up
            whole = false;
            break;
        }
        const std::uint64_t tag = io_uring_cqe_get_data64(done);
        if (tag % 3 == 0)
            queue.opened[tag / 3] = done->res;
        else if (tag % 3 == 1)
            queue.got[tag / 3] = done->res;
        io_uring_cqe_seen(&queue.ring, done);
    }
    if (!whole) {
        // Operations that were not handed over (the system short of memory)
        // would go with the next batch: the queue is given up, and the
        // caller reads this batch and the later ones itself.
        m_queue.reset();
        return;
    }
    for (std::size_t i = 0; i < count; ++i)
        files[i].read = queue.opened[i] >= 0 && queue.got[i] == static_cast<int>(files[i].size);
}

void setBatchReadingForTesting(bool enabled) {
    g_batchReading.store(enabled, std::memory_order_relaxed);
}

#endif // ZAS_HAVE_IO_URING; without, BatchReaderNone.cpp

bool InputHandle::open(const char* path, FileIdentity& identity) {
    if (!openUnexamined(path))
        return false;
    struct stat item {};
    if (fstat(m_descriptor, &item) != 0 || !S_ISREG(item.st_mode)) {
        close();
        return false;
    }
    identity = identityOf(item);
    return true;
}

bool InputHandle::openUnexamined(const char* path) {
    close();
    m_mayPass = false;
    if (!pathAllowed(PathUse::read, path))
        return false;
    // O_NONBLOCK: opening a fifo for reading would otherwise wait for a
    // writer. A regular file ignores it, so it stays.
    m_descriptor = ::open(nativePath(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    m_mayPass = m_descriptor < 0 && (errno == EMFILE || errno == ENFILE);
    return m_descriptor >= 0;
}

bool InputHandle::isOpen() const noexcept {
    return m_descriptor >= 0;
}

std::ptrdiff_t InputHandle::readExpecting(void* buffer, std::size_t count, bool& more) {
    unsigned char extra = 0;
    struct iovec pieces[2] = {{buffer, count}, {&extra, 1}};
    for (;;) {
        const ssize_t got = readv(m_descriptor, pieces, 2);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        more = static_cast<std::size_t>(got) > count;
        return static_cast<std::ptrdiff_t>(more ? count : static_cast<std::size_t>(got));
    }
}

std::ptrdiff_t InputHandle::read(void* buffer, std::size_t capacity) {
    for (;;) {
        const ssize_t got = ::read(m_descriptor, buffer, capacity);
        if (got >= 0 || errno != EINTR)
            return got < 0 ? -1 : static_cast<std::ptrdiff_t>(got);
    }
}

void InputHandle::close() noexcept {
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    m_descriptor = -1;
}

bool OutputHandle::copyFrom(std::FILE* source, std::uint64_t offset, std::size_t count, bool& unsupported) {
    unsupported = false;
    auto from = static_cast<off_t>(offset);
    bool copiedAny = false;
    while (count != 0) {
        const ssize_t copied = copy_file_range(fileno(source), &from, m_descriptor, nullptr, count, 0);
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0 && !copiedAny &&
            (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF))
            unsupported = true;
        if (copied <= 0)
            return false;
        copiedAny = true;
        count -= static_cast<std::size_t>(copied);
    }
    return true;
}
