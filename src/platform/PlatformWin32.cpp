// Windows side of the platform layer: the Win32 operations come from
// <windows.h>; only the helpers are defined here.
#include "platform/Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace {

// Test hook set by setPathHookForTesting; while it is null every path is allowed and nameAllowed
// skips building the joined path.
PathHook g_pathHook = nullptr;

// Whether a call may go on with path: the test hook's word when one is set,
// the last error as the system would leave it when the hook refuses.
bool pathAllowed(PathUse use, const char* path) {
    if (g_pathHook == nullptr || g_pathHook(use, path))
        return true;
    // Both error channels are set, so a caller that reads errno and one that reads GetLastError
    // each see a refusal as access denied.
    errno = EACCES;
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
}

// The same for a name inside a directory, whose path ends with a backslash
// (or is empty).
bool nameAllowed(PathUse use, const zs& directory, const char* name) {
    // The directory already ends with a backslash (DirectoryHandle::open appends one), so plain
    // concatenation gives the full path, e.g. "C:\\out\\" + "a.txt".
    return g_pathHook == nullptr || pathAllowed(use, (directory + name).c_str());
}

// A handle for reading the attributes of what path leads to, links followed;
// closed when the owner goes.
class AttributeHandle {
public:
    // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileA open directories as well as files, and the three
    // share flags let it open files that others hold open for reading, writing or deletion.
    explicit AttributeHandle(const char* path)
        : m_handle(CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {}
    ~AttributeHandle() {
        if (m_handle != INVALID_HANDLE_VALUE)
            CloseHandle(m_handle);
    }
    AttributeHandle(const AttributeHandle&) = delete;
    AttributeHandle& operator=(const AttributeHandle&) = delete;

    // False both when the constructor failed to open the path and when the query fails;
    // information is only meaningful on true.
    bool describe(BY_HANDLE_FILE_INFORMATION& information) const {
        return m_handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(m_handle, &information) != 0;
    }

private:
    HANDLE m_handle;
};

} // namespace

std::FILE* openFile(const char* path, const char* mode) {
    // Both error values are cleared first so openFailureMayPass looks only at this call's failure.
    errno = 0;
    _doserrno = 0;
    // Any mode containing w, a or + counts as a write: "rb" is checked as read, "r+b" and "ab" as
    // write.
    if (!pathAllowed(std::strpbrk(mode, "wa+") != nullptr ? PathUse::write : PathUse::read, path))
        return nullptr;
    return std::fopen(path, mode);
}

std::FILE* openRegularFile(const char* path, std::int64_t& length) {
    // Stays -1 on every failure path; it is set to a real size only when a file is returned.
    length = -1;
    errno = 0;
    _doserrno = 0;
    if (!pathAllowed(PathUse::read, path))
        return nullptr;
    const DWORD attributes = GetFileAttributesA(path);
    // Directories are turned away before fopen, and regularFileLength below rejects anything else
    // that is not a regular file.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return nullptr;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return nullptr;
    length = regularFileLength(file);
    if (length < 0) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

// True only when the open failed for lack of descriptors or handles, a condition that may clear
// once others are closed.
bool openFailureMayPass() {
    // The C runtime's own table of descriptors, or the system's handles.
    return errno == EMFILE || _doserrno == ERROR_TOO_MANY_OPEN_FILES;
}

bool describeLinkTarget(const char* path, WIN32_FIND_DATAA& item) {
    if (!pathAllowed(PathUse::inspect, path))
        return false;
    BY_HANDLE_FILE_INFORMATION target{};
    // Only directories are rejected here; on success just size and last write time are copied, and
    // the rest of item is left as the caller filled it.
    if (!AttributeHandle(path).describe(target) || (target.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return false;
    item.nFileSizeHigh = target.nFileSizeHigh;
    item.nFileSizeLow = target.nFileSizeLow;
    item.ftLastWriteTime = target.ftLastWriteTime;
    return true;
}

std::int64_t regularFileLength(std::FILE* file) {
    struct _stat64 item {};
    // _S_IFMT masks the type bits, so devices and directories give -1 rather than a size.
    if (_fstat64(_fileno(file), &item) != 0 || (item.st_mode & _S_IFMT) != _S_IFREG)
        return -1;
    return static_cast<std::int64_t>(item.st_size);
}

void setPathHookForTesting(PathHook hook) {
    g_pathHook = hook;
}

// Does nothing on this platform.
void setDescriptorLinksForTesting(bool) {}

std::FILE* createFileBeside(const char* path, zs& createdPath) {
    const char* separator = std::strrchr(path, '\\');
    // For "C:\\dir\\a.zip" the separator sits at index 6, so nameStart is 7 and each candidate is
    // "C:\\dir\\" followed by the new name; with no backslash the name stands alone.
    const std::size_t nameStart = separator == nullptr ? 0 : static_cast<std::size_t>(separator - path) + 1;
    // A hidden file replaced stays hidden. Its permissions need nothing: the
    // new file inherits the folder's, as the one it replaces did unless it
    // was given others by hand.
    const DWORD replaced = GetFileAttributesA(path);
    const DWORD attributes = replaced != INVALID_FILE_ATTRIBUTES && (replaced & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                                     (replaced & FILE_ATTRIBUTE_HIDDEN) != 0
                                 ? FILE_ATTRIBUTE_HIDDEN
                                 : FILE_ATTRIBUTE_NORMAL;
    // A short name of its own, whatever the length of path's name.
    const unsigned start = static_cast<unsigned>(GetTickCount()) % 1000000u;
    // Names wrap within six digits: start 999998 with attempt 3 gives ".zas000001". After 1000
    // taken names the call gives up with nullptr.
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        char name[16];
        std::snprintf(name, sizeof name, ".zas%06u", (start + attempt) % 1000000u);
        createdPath.assign(path, nameStart);
        createdPath += name;
        if (!pathAllowed(PathUse::write, createdPath.c_str()))
            return nullptr;
        const HANDLE handle = CreateFileA(createdPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW, attributes, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS)
                continue;
            return nullptr;
        }
        // Once _open_osfhandle succeeds the descriptor owns the handle, so later cleanup closes
        // the descriptor instead of the handle; before that the handle is closed directly.
        const int descriptor = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_RDWR | _O_BINARY);
        if (descriptor < 0) {
            CloseHandle(handle);
            DeleteFileA(createdPath.c_str());
            return nullptr;
        }
        std::FILE* file = _fdopen(descriptor, "w+b");
        if (file == nullptr) {
            _close(descriptor);
            DeleteFileA(createdPath.c_str());
        }
        // On success the file stays on disk under createdPath; removing or renaming it is left to
        // the caller.
        return file;
    }
    return nullptr;
}

std::FILE* openScratchFile() {
    // Not tmpfile(): the C runtime's puts its files in the root directory of
    // the current drive, where users often may not write.
    char directory[MAX_PATH + 1];
    // GetTempPathA returns the needed size when the buffer is too small, so a result above
    // MAX_PATH means directory was not filled.
    const DWORD length = GetTempPathA(sizeof directory, directory);
    char path[MAX_PATH];
    // With a unique value of 0, GetTempFileNameA creates an empty file under a new name, which is
    // why the failure below deletes it.
    if (length == 0 || length > MAX_PATH || GetTempFileNameA(directory, "zas", 0, path) == 0)
        return nullptr;
    // CREATE_ALWAYS reopens that file with FILE_FLAG_DELETE_ON_CLOSE and no sharing, so it
    // vanishes when the returned stream is closed.
    const HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DeleteFileA(path);
        return nullptr;
    }
    const int descriptor = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_RDWR | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = _fdopen(descriptor, "w+b");
    if (file == nullptr)
        _close(descriptor);
    return file;
}

bool replaceFile(const char* from, const char* to) {
    if (!pathAllowed(PathUse::moveFrom, from) || !pathAllowed(PathUse::moveTo, to))
        return false;
    // MOVEFILE_REPLACE_EXISTING lets an existing target be overwritten; write-through returns only
    // once the move has reached the disk.
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool renameNoReplace(const char* from, const char* to) {
    if (!pathAllowed(PathUse::moveFrom, from) || !pathAllowed(PathUse::moveTo, to))
        return false;
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
    return MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH) != 0;
}

bool flushToDisk(std::FILE* file) {
    // Order matters: fflush hands the C buffer to the system, then _commit asks the system to
    // write it to disk.
    return std::fflush(file) == 0 && _commit(_fileno(file)) == 0;
}

bool flushDirectoryOf(const char*) {
    return true; // replaceFile moves with MOVEFILE_WRITE_THROUGH, which already waits for the disk
}

bool seekFile(std::FILE* file, std::uint64_t offset) {
    // _fseeki64 takes a 64-bit offset, so positions beyond 2 GiB are reachable.
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

bool truncateFile(std::FILE* file, std::uint64_t size) {
    // Flushing first writes pending buffered bytes before the size changes, so they are not
    // written out after the truncation.
    return std::fflush(file) == 0 && _chsize_s(_fileno(file), static_cast<__int64>(size)) == 0;
}

bool isPathTooLong(const char* path) {
    char full[MAX_PATH];
    // GetFullPathNameA returns the required size, counting the terminator, when the buffer is too
    // small, so any result of MAX_PATH or more means the full path does not fit.
    const DWORD length = GetFullPathNameA(path, MAX_PATH, full, nullptr);
    return length >= MAX_PATH || std::strlen(path) >= MAX_PATH;
}

bool isStoredPathTooLong(std::string_view directoryName, std::string_view fileName) {
    // The shortest full path holds a drive ("C:") before the stored path.
    // A component may have 255 characters: 255 bytes are at most that many
    // in any code page (a stricter limit where characters take two bytes).
    constexpr std::size_t kDrive = 2;
    constexpr std::size_t kLongestName = 255;
    // Example: directory "a\\b\\" and file "c.txt" give 2 + 4 + 5 = 11, well under MAX_PATH.
    if (kDrive + directoryName.size() + fileName.size() >= MAX_PATH || fileName.size() > kLongestName)
        return true;
    // Walks the directory one component at a time: "a\\b\\" yields "a", then "b", then ends; any
    // component over 255 characters makes the path too long.
    for (std::string_view rest = directoryName; !rest.empty();) {
        const std::size_t end = rest.find('\\');
        if (std::min(end, rest.size()) > kLongestName)
            return true;
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return false;
}

bool isSameFile(const char* first, const char* second) {
    // By identity, not by spelling: a short name, another letter case, a
    // junction or a substituted drive all reach the same file index.
    if (!pathAllowed(PathUse::inspect, first) || !pathAllowed(PathUse::inspect, second))
        return false;
    BY_HANDLE_FILE_INFORMATION one{};
    BY_HANDLE_FILE_INFORMATION other{};
    // Both temporary handles live until the end of the whole expression, so the two files are held
    // open while compared; if either cannot be opened the answer is false.
    return AttributeHandle(first).describe(one) && AttributeHandle(second).describe(other) &&
           one.dwVolumeSerialNumber == other.dwVolumeSerialNumber && one.nFileIndexHigh == other.nFileIndexHigh &&
           one.nFileIndexLow == other.nFileIndexLow;
}

bool readAt(std::FILE* file, std::uint64_t offset, void* buffer, std::size_t count) {
    // The handle belongs to the C descriptor and is not closed here.
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (count != 0) {
        OVERLAPPED at{};
        // The 64-bit offset is split into two halves: 0x100000010 gives Offset 0x10 and OffsetHigh
        // 1.
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        // Each call asks for at most 1 GiB, since ReadFile takes a DWORD count.
        const DWORD wanted = count < 0x40000000u ? static_cast<DWORD>(count) : 0x40000000u;
        DWORD got = 0;
        // A read of zero bytes means end of file came before count was filled, which counts as
        // failure.
        if (!ReadFile(handle, bytes, wanted, &got, &at) || got == 0)
            return false;
        bytes += got;
        count -= got;
        offset += got;
    }
    return true;
}

namespace {

FileIdentity identityOf(const BY_HANDLE_FILE_INFORMATION& information) {
    FileIdentity identity;
    identity.volume = information.dwVolumeSerialNumber;
    // High and low 32-bit halves are joined into one 64-bit value; size is formed the same way
    // below.
    identity.file = static_cast<std::uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
    identity.size = static_cast<std::uint64_t>(information.nFileSizeHigh) << 32 | information.nFileSizeLow;
    identity.lastWrite = fileTimeValue(information.ftLastWriteTime);
    return identity;
}

} // namespace

bool identifyOpenFile(std::FILE* file, FileIdentity& identity) {
    BY_HANDLE_FILE_INFORMATION information{};
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    // Uses the descriptor's own handle, so the identity is of the file actually open, whatever its
    // path now leads to.
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &information))
        return false;
    identity = identityOf(information);
    return true;
}

bool identifyPath(const char* path, FileIdentity& identity) {
    if (!pathAllowed(PathUse::inspect, path))
        return false;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!AttributeHandle(path).describe(information))
        return false;
    identity = identityOf(information);
    return true;
}

bool describeRegularFile(const char* path, std::uint64_t& size, std::uint64_t& lastWrite) {
    if (!pathAllowed(PathUse::inspect, path))
        return false;
    BY_HANDLE_FILE_INFORMATION information{};
    // Directories and devices are rejected, so size and lastWrite are only set for ordinary files.
    if (!AttributeHandle(path).describe(information) ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
        return false;
    size = static_cast<std::uint64_t>(information.nFileSizeHigh) << 32 | information.nFileSizeLow;
    lastWrite = fileTimeValue(information.ftLastWriteTime);
    return true;
}

bool DirectoryHandle::open(const zs& path) {
    close();
    // The path is kept even when opening fails; an empty path is checked as "." and stays empty,
    // so names are then taken relative to the current directory.
    m_path = path;
    if (!pathAllowed(PathUse::read, path.c_str()))
        return false;
    const DWORD attributes = GetFileAttributesA(path.empty() ? "." : path.c_str());
    m_open = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (m_open && !m_path.empty() && m_path.back() != '\\')
        m_path += '\\';
    return m_open;
}

void DirectoryHandle::close() noexcept {
    // No system handle is held, so closing only clears the flag.
    m_open = false;
}

bool DirectoryHandle::rename(const char* from, const char* to) const {
    if (!nameAllowed(PathUse::moveFrom, m_path, from) || !nameAllowed(PathUse::moveTo, m_path, to))
        return false;
    // Unlike replaceFile this move does not wait for the disk.
    return MoveFileExA((m_path + from).c_str(), (m_path + to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool DirectoryHandle::remove(const char* name) const {
    if (!nameAllowed(PathUse::remove, m_path, name))
        return false;
    // Deletes only files; a directory name fails here.
    return DeleteFileA((m_path + name).c_str()) != 0;
}

bool OutputHandle::createIn(const DirectoryHandle& directory, zs& name) {
    close();
    m_mayPass = false;
    // Threads creating files in one directory at once start apart.
    const auto start = static_cast<unsigned>((GetTickCount() ^ GetCurrentProcessId() << 12 ^ GetCurrentThreadId() << 20 ^
                                              reinterpret_cast<std::uintptr_t>(this) >> 4) %
                                             1000000u);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        char candidate[16];
        // 7919 is prime and shares no factor with 1000000, so the 100 attempts give 100 distinct
        // names; start 5, attempt 2 gives ".zas015843".
        std::snprintf(candidate, sizeof candidate, ".zas%06u", (start + attempt * 7919u) % 1000000u);
        if (!nameAllowed(PathUse::write, directory.path(), candidate))
            return false;
        // No sharing, so nobody else can open the file while it is being written.
        m_handle = CreateFileA((directory.path() + candidate).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (m_handle != INVALID_HANDLE_VALUE) {
            // name receives only the short candidate, not the directory path.
            name = candidate;
            return true;
        }
        if (const DWORD error = GetLastError(); error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            // m_mayPass is set only for running out of handles; other errors leave it false.
            m_mayPass = error == ERROR_TOO_MANY_OPEN_FILES;
            return false;
        }
    }
    return false;
}

// Windows has no unnamed files: each is created under a name of its own.
bool OutputHandle::createUnnamedIn(const DirectoryHandle&, const char*) {
    close();
    m_mayPass = false;
    return false;
}

// Linking is not supported here; taken is cleared so the caller never sees a stale true.
bool OutputHandle::link(const DirectoryHandle&, const char*, bool& taken) {
    taken = false;
    return false;
}

bool OutputHandle::linkTemporary(const DirectoryHandle&, zs&) {
    return false;
}

bool OutputHandle::isOpen() const noexcept {
    return m_handle != INVALID_HANDLE_VALUE;
}

bool OutputHandle::write(const void* bytes, std::size_t count) {
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (count != 0) {
        // Each WriteFile moves at most 1 GiB; a call writing zero bytes ends the loop with failure
        // instead of spinning forever.
        const DWORD wanted = count < 0x40000000u ? static_cast<DWORD>(count) : 0x40000000u;
        DWORD written = 0;
        if (!WriteFile(m_handle, next, wanted, &written, nullptr) || written == 0)
            return false;
        next += written;
        count -= written;
    }
    return true;
}

bool OutputHandle::setTimes(std::uint64_t fileTime) {
    const FILETIME time = makeFileTime(fileTime);
    // Creation, last access and last write times are all set to the same value.
    return SetFileTime(m_handle, &time, &time, &time) != 0;
}

bool OutputHandle::close() noexcept {
    if (m_handle == INVALID_HANDLE_VALUE)
        return true;
    // The handle is reset even when CloseHandle fails, so a second close does nothing and returns
    // true.
    const bool closed = CloseHandle(m_handle) != 0;
    m_handle = INVALID_HANDLE_VALUE;
    return closed;
}

bool ensureDirectory(const char* path) {
    if (!pathAllowed(PathUse::makeDirectory, path))
        return false;
    if (CreateDirectoryA(path, nullptr) != 0)
        return true;
    // CreateDirectoryA failing is fine when the path already is a directory; an existing file of
    // that name gives false.
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool setPathTimes(const char* path, std::uint64_t fileTime, bool& reached) {
    if (!pathAllowed(PathUse::date, path)) {
        reached = true; // refused, as the system refuses new times
        return false;
    }
    const HANDLE handle = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // reached tells the caller whether the path could be opened at all, apart from whether the new
    // times were accepted.
    reached = handle != INVALID_HANDLE_VALUE;
    if (!reached)
        return false;
    const FILETIME time = makeFileTime(fileTime);
    const bool set = SetFileTime(handle, &time, &time, &time) != 0;
    CloseHandle(handle);
    return set;
}

bool InputHandle::open(const char* path, FileIdentity& identity) {
    close();
    m_mayPass = false;
    if (!pathAllowed(PathUse::read, path))
        return false;
    // FILE_SHARE_DELETE lets others rename or delete the file while it is read.
    m_handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    // Read right after CreateFileA, before any other call can change the last error.
    m_mayPass = m_handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_TOO_MANY_OPEN_FILES;
    if (m_handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION information{};
    // GetFileType turns away pipes and character devices, leaving only disk files and, after the
    // attribute test, only non-directories.
    if (GetFileType(m_handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(m_handle, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        close();
        return false;
    }
    identity = identityOf(information);
    return true;
}

bool InputHandle::openUnexamined(const char* path) {
    // Opening a handle tells nothing of what it is here: look as open() does.
    FileIdentity identity;
    // The identity is filled and then discarded.
    return open(path, identity);
}

bool InputHandle::isOpen() const noexcept {
    return m_handle != INVALID_HANDLE_VALUE;
}

std::ptrdiff_t InputHandle::readExpecting(void* buffer, std::size_t count, bool& more) {
    more = false;
    const std::ptrdiff_t got = read(buffer, count);
    if (got < 0 || static_cast<std::size_t>(got) < count)
        return got;
    unsigned char extra = 0;
    // The one extra byte is consumed and dropped: with count 10, a 10-byte file gives more false,
    // an 11-byte file gives more true with the stream now past byte 11.
    const std::ptrdiff_t beyond = read(&extra, 1);
    if (beyond < 0)
        return -1;
    more = beyond > 0;
    return got;
}

std::ptrdiff_t InputHandle::read(void* buffer, std::size_t capacity) {
    const DWORD wanted = capacity < 0x40000000u ? static_cast<DWORD>(capacity) : 0x40000000u;
    DWORD got = 0;
    // A synchronous ReadFile at end of file succeeds with got 0, so 0 means end of file and -1
    // means an error.
    if (!ReadFile(m_handle, buffer, wanted, &got, nullptr))
        return -1;
    return static_cast<std::ptrdiff_t>(got);
}

void InputHandle::close() noexcept {
    if (m_handle != INVALID_HANDLE_VALUE)
        CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
}

bool OutputHandle::copyFrom(std::FILE*, std::uint64_t, std::size_t, bool& unsupported) {
    // unsupported marks the false result as an unavailable operation rather than a failed copy.
    unsupported = true;
    return false;
}
