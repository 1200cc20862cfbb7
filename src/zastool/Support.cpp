/*
 * Shared helpers for the zastool subcommands: messages on standard error, name and glob handling,
 * file examination, archive opening and listing, and a one-line progress display. Glob matching is
 * a recursive backtracking matcher (matchFrom), with bracket expressions parsed by inBracket;
 * selects and excluded build on globMatches to test a whole name, its parent directories or single
 * components. examine gives one FileInfo on both Windows and POSIX, with the modification time in
 * milliseconds since the Unix epoch. The archive helpers probe a path before zas_open so a failure
 * can carry the system's reason, and Progress draws on standard error only when it is a terminal,
 * erasing its line before other messages.
 */
#include "Tool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#  include <io.h>
#  include <windows.h>
#else
#  include <fcntl.h>
#  include <unistd.h>
#endif

namespace tool {

void error(const std::string& message) {
    // Flushing standard output first keeps listing lines already printed ahead of the message when
    // both streams go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "zastool: %s\n", message.c_str());
}

void warning(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "zastool: warning: %s\n", message.c_str());
}

std::string systemReason(int number) {
    return std::strerror(number);
}

// ---- Names and patterns ----------------------------------------------------

std::string displayName(const char* storedPath) {
    // A null stored path gives an empty name.
    std::string name(storedPath != nullptr ? storedPath : "");
    for (char& c : name)
        if (c == '\\')
            c = '/';
    // Leading separators are dropped after conversion, so "\data\maps\x" gives "data/maps/x"; a
    // name made only of separators becomes empty.
    const std::size_t first = name.find_first_not_of('/');
    return first == std::string::npos ? std::string() : name.substr(first);
}

std::string eventPath(const char* path) {
    std::string name = path != nullptr ? path : "";
#ifndef _WIN32
    // Only on non-Windows systems are backslashes turned into '/'; on Windows they are already the
    // native separator.
    for (char& c : name)
        if (c == '\\')
            c = '/';
#endif
    return name;
}

std::string normalisedPattern(const std::string& typed) {
    std::string pattern = typed;
    for (char& c : pattern)
        if (c == '\\')
            c = '/';
    // The two removals alternate until neither applies, so ".//./a" becomes "/./a", then "./a",
    // then "a".
    for (;;) {
        if (!pattern.empty() && pattern.front() == '/')
            pattern.erase(0, 1);
        else if (pattern.rfind("./", 0) == 0)
            pattern.erase(0, 2);
        else
            break;
    }
    // Trailing separators go last: "data/maps/" becomes "data/maps"; a lone "." is left as it is.
    while (!pattern.empty() && pattern.back() == '/')
        pattern.pop_back();
    return pattern;
}

namespace {

char lower(char c) {
    // Only ASCII A-Z are folded; every other byte passes unchanged.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A bracket expression at pattern[p] (just after '['): whether c is in it;
// end receives the index after the closing ']', or npos when there is none.
bool inBracket(const std::string& pattern, std::size_t p, char c, std::size_t& end) {
    bool negated = false;
    // A leading '!' or '^' negates the set.
    if (p < pattern.size() && (pattern[p] == '!' || pattern[p] == '^')) {
        negated = true;
        ++p;
    }
    bool found = false;
    bool first = true;
    // The first character is taken as a member even when it is ']', so "[]a]" holds ']' and 'a'.
    while (p < pattern.size() && (first || pattern[p] != ']')) {
        first = false;
        char low = lower(pattern[p]);
        char high = low;
        // A range needs a '-' not followed by ']', so in "[a-]" both 'a' and '-' are single
        // members.
        if (p + 2 < pattern.size() && pattern[p + 1] == '-' && pattern[p + 2] != ']') {
            high = lower(pattern[p + 2]);
            p += 3;
        } else {
            ++p;
        }
        // Both bounds and c are folded, so "[A-C]" matches 'b'.
        const char folded = lower(c);
        if (folded >= low && folded <= high)
            found = true;
    }
    // An unterminated bracket reports npos, and the caller then matches '[' literally.
    if (p >= pattern.size()) {
        end = std::string::npos;
        return false;
    }
    end = p + 1;
    return found != negated;
}

bool matchFrom(const std::string& pattern, std::size_t p, const std::string& name, std::size_t n) {
    while (p < pattern.size()) {
        const char c = pattern[p];
        if (c == '*') {
            // A doubled star may cross '/', a single one may not.
            const bool any = p + 1 < pattern.size() && pattern[p + 1] == '*';
            std::size_t next = p + (any ? 2 : 1);
            if (any && next < pattern.size() && pattern[next] == '/' )
                // "**/" also matches no directory at all.
                if (matchFrom(pattern, next + 1, name, n))
                    return true;
            // Tries every end position for the star from n onward; a single '*' gives up at the
            // first '/', so "*.map" never matches "maps/a.map".
            for (std::size_t k = n;; ++k) {
                if (matchFrom(pattern, next, name, k))
                    return true;
                if (k >= name.size() || (!any && name[k] == '/'))
                    return false;
            }
        }
        // Every non-star pattern character needs one name character.
        if (n >= name.size())
            return false;
        if (c == '?') {
            // '?' never matches a separator.
            if (name[n] == '/')
                return false;
        } else if (c == '[') {
            std::size_t end = 0;
            const bool in = inBracket(pattern, p + 1, name[n], end);
            // A closed bracket consumes exactly one name character, and never a '/'.
            if (end != std::string::npos) {
                if (!in || name[n] == '/')
                    return false;
                p = end;
                ++n;
                continue;
            }
            // With no closing ']' the '[' is an ordinary character.
            if (name[n] != '[')
                return false;
        } else if (lower(c) != lower(name[n])) {
            return false;
        }
        ++p;
        ++n;
    }
    // A match needs the whole name consumed, not just the pattern.
    return n == name.size();
}

} // namespace

bool globMatches(const std::string& pattern, const std::string& name) {
    return matchFrom(pattern, 0, name, 0);
}

bool hasGlobCharacters(const std::string& pattern) {
    return pattern.find_first_of("*?[") != std::string::npos;
}

bool selects(const std::string& pattern, const std::string& name) {
    // An empty pattern selects every name.
    if (pattern.empty())
        return true;
    if (globMatches(pattern, name))
        return true;
    // Each directory prefix is tried too: for "data/maps/harbour.map" both "data" and "data/maps"
    // are tested, so the pattern "data" selects it.
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
        if (globMatches(pattern, name.substr(0, slash)))
            return true;
    return false;
}

bool excluded(const std::vector<std::string>& patterns, const std::string& relativePath) {
    for (const std::string& pattern : patterns) {
        // A pattern with '/' is tested against the whole path and its directory prefixes through
        // selects.
        if (pattern.find('/') != std::string::npos) {
            if (selects(pattern, relativePath))
                return true;
            continue;
        }
        std::size_t start = 0;
        for (;;) {
            const std::size_t slash = relativePath.find('/', start);
            // With no further '/', slash is npos and substr takes the rest; "*.tmp" against
            // "a/b.tmp/c" tests "a", "b.tmp" and "c" and matches the second.
            if (globMatches(pattern, relativePath.substr(start, slash - start)))
                return true;
            if (slash == std::string::npos)
                break;
            start = slash + 1;
        }
    }
    return false;
}

std::string folded(const std::string& text) {
    std::string out = text;
    // Uses the same ASCII-only fold as the glob matcher.
    for (char& c : out)
        c = lower(c);
    return out;
}

// ---- Files -------------------------------------------------------------------

FileInfo examine(const std::string& path) {
    FileInfo info;
#ifdef _WIN32
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD code = GetLastError();
        // A failed lookup leaves exists false and maps the Windows code to an errno value: access
        // denied to EACCES, missing file, path or bad name to ENOENT, anything else to EIO.
        info.error = code == ERROR_ACCESS_DENIED ? EACCES
                     : code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME
                         ? ENOENT
                         : EIO;
        return info;
    }
    info.exists = true;
    info.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Anything that is neither a directory nor a device counts as a regular file here.
    info.regular = !info.directory && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
    info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    // 100 ns ticks since 1601.
    info.mtimeMs = static_cast<std::int64_t>(ticks / 10000) - INT64_C(11644473600000);
#else
    struct stat st;
    // stat follows symbolic links, so a link reports its target.
    if (stat(path.c_str(), &st) != 0) {
        info.error = errno;
        return info;
    }
    info.exists = true;
    info.directory = S_ISDIR(st.st_mode);
    info.regular = S_ISREG(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    // Nanoseconds are truncated to whole milliseconds: 1 s and 999 999 999 ns give 1999.
    info.mtimeMs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
#endif
    return info;
}

bool isAbsolute(const std::string& path) {
#ifdef _WIN32
    // A drive letter, or a leading separator of either kind, counts as absolute.
    if (path.size() >= 2 && path[1] == ':')
        return true;
    return !path.empty() && (path[0] == '\\' || path[0] == '/');
#else
    return !path.empty() && path[0] == '/';
#endif
}

std::string joined(const std::string& directory, const std::string& relative) {
    // Empty or "." leaves the relative name unprefixed, so "a/b" is not turned into "./a/b".
    if (directory.empty() || directory == ".")
        return relative;
    std::string out = directory;
    // A separator is added only when the directory does not already end in one: "out/" and "a"
    // give "out/a".
    if (out.back() != '/' && out.back() != '\\')
        out.push_back('/');
    out += relative;
    return out;
}

// ---- Archives ----------------------------------------------------------------

namespace {

// The reason the system gives when the file cannot be opened for reading,
// 0 when it can.
int openReason(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return errno != 0 ? errno : EIO;
    std::fclose(file);
    return 0;
}

} // namespace

int checkArchivePath(const std::string& path) {
    const FileInfo info = examine(path);
    // Checks run in order: existence, not a directory, openable for reading; each failure prints
    // the path with the system's reason and returns kFatal.
    if (!info.exists) {
        error(path + ": " + systemReason(info.error));
        return kFatal;
    }
    if (info.directory) {
        // EISDIR gives the directory case the system's own wording.
        error(path + ": " + systemReason(EISDIR));
        return kFatal;
    }
    if (const int reason = openReason(path); reason != 0) {
        error(path + ": " + systemReason(reason));
        return kFatal;
    }
    return kOk;
}

int openArchive(const std::string& path, zas_archive** archive) {
    // The probe runs before zas_open so the common failures name the system's reason.
    if (const int checked = checkArchivePath(path); checked != kOk)
        return checked;
    const int status = zas_open(path.c_str(), 0, archive);
    if (status == ZAS_OK)
        return kOk;
    int reason = 0;
    // For an open failure the file is probed again; if it now opens, the library's own message is
    // used instead.
    if (status == ZAS_E_OPEN)
        reason = openReason(path);
    error(path + ": " + (reason != 0 ? systemReason(reason) : std::string(zas_strerror(status))));
    return kFatal;
}

std::vector<Entry> entriesOf(zas_archive* archive) {
    std::vector<Entry> entries;
    std::uint64_t count = 0;
    // count starts at 0, so if the call does not set it the list is empty.
    zas_entry_count(archive, &count);
    entries.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        Entry entry;
        entry.index = i;
        // Entries whose stat fails are skipped, so a position in the result need not equal the
        // archive index kept in entry.index.
        if (zas_stat_index(archive, i, &entry.stat) != ZAS_OK)
            continue;
        entry.name = displayName(entry.stat.path);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<std::string> directoriesOf(zas_archive* archive) {
    std::vector<std::string> names;
    std::uint64_t count = 0;
    zas_dir_count(archive, &count);
    for (std::uint64_t i = 0; i < count; ++i) {
        zas_dir_stat stat;
        if (zas_dir_stat_index(archive, i, &stat) != ZAS_OK)
            continue;
        std::string name = displayName(stat.name);
        // Trailing separators are dropped; a name left empty, the top directory, is not returned.
        while (!name.empty() && name.back() == '/')
            name.pop_back();
        if (!name.empty())
            names.push_back(std::move(name));
    }
    return names;
}

// ---- Progress ------------------------------------------------------------------

bool standardErrorIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

// The line is drawn only when it is asked for and standard error is a terminal.
Progress::Progress(bool enabled) : m_enabled(enabled && standardErrorIsTerminal()) {}

Progress::~Progress() {
    // Erases any line still drawn so it does not stay in front of later output.
    clear();
}

void Progress::show(std::uint64_t done, std::uint64_t total, const std::string& name) {
    if (!m_enabled)
        return;
    // A zero total shows 100%; otherwise the percentage is truncated, 3 of 8 showing 37.
    const unsigned percent = total == 0 ? 100 : static_cast<unsigned>(done * 100 / total);
    // Longer names keep their last 57 characters behind "...", 60 in all.
    std::string shown = name.size() > 60 ? "..." + name.substr(name.size() - 57) : name;
    // Carriage return and the erase-line sequence redraw the line in place; no newline is written.
    std::fprintf(stderr, "\r\033[K%3u%% %s", percent, shown.c_str());
    std::fflush(stderr);
    m_shown = true;
}

void Progress::clear() {
    // Only a drawn line is erased, so clearing twice or before any show writes nothing.
    if (m_shown) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        m_shown = false;
    }
}

} // namespace tool
