// The subcommands that read an archive: list, extract, cat, test, diff.
#include "Tool.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

namespace tool {
namespace {

// Deleter for the library's file streams; std::unique_ptr calls it only for a non-null pointer, so
// a handle left empty by a failed open is never closed.
struct FileCloser {
    void operator()(zas_file* file) const { zas_fclose(file); }
};
using FileHandle = std::unique_ptr<zas_file, FileCloser>;

// Same for C streams: a null result from std::fopen is held but never passed to std::fclose.
struct StdioCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using StdioHandle = std::unique_ptr<std::FILE, StdioCloser>;

// The handle takes whatever openArchive left in archive even when it fails, and the status is
// returned unchanged; every subcommand returns it as is when it is not kOk. options.words[0] must
// exist: it is the archive's path.
int open(const Options& options, ArchiveHandle& handle) {
    zas_archive* archive = nullptr;
    const int status = openArchive(options.words[0], &archive);
    handle.reset(archive);
    return status;
}

// The entries the patterns select, in table order (all without patterns).
// A pattern that selects nothing is named: *status becomes kSome.
std::vector<const Entry*> selected(const std::vector<Entry>& entries, const std::vector<std::string>& typed,
                                   int* status, bool extracting = false) {
    // The returned pointers point into entries, so they stay valid only while that vector lives.
    // An entry that several patterns select is listed once; *status is only ever set to kSome,
    // never reset, so the caller's earlier result is kept.
    std::vector<const Entry*> out;
    if (typed.empty()) {
        for (const Entry& entry : entries)
            out.push_back(&entry);
        return out;
    }
    std::vector<std::string> patterns;
    for (const std::string& word : typed)
        patterns.push_back(normalisedPattern(word));
    // One flag per normalised pattern, set once the pattern has selected any entry.
    std::vector<bool> used(patterns.size(), false);
    for (const Entry& entry : entries) {
        bool chosen = false;
        for (std::size_t p = 0; p < patterns.size(); ++p)
            if (selects(patterns[p], entry.name)) {
                used[p] = true;
                chosen = true;
            }
        if (chosen)
            out.push_back(&entry);
    }
    // Misses are reported after the whole walk and in the order the words were typed, each under
    // the spelling the user typed.
    for (std::size_t p = 0; p < patterns.size(); ++p)
        if (!used[p]) {
            // "zastool x data.zas out" means -C out, most likely.
            const bool directory = extracting && examine(typed[p]).directory;
            error(typed[p] + ": Not found in archive" +
                  (directory ? " (to extract into that directory: -C " + typed[p] + ")" : std::string()));
            *status = kSome;
        }
    return out;
}

std::string storageName(const zas_stat& stat) {
    return (stat.flags & ZAS_STAT_COMPRESSED) != 0 ? "lzss" : "stored";
}

std::string localDate(const zas_stat& stat) {
    if ((stat.flags & ZAS_STAT_HAS_DATE) == 0)
        return "-                  ";
    // Integer division truncates toward zero, so negative times are moved down to the floor: -1500
    // ms gives -1 s with remainder -500, and the decrement makes it -2 s, the second the instant
    // lies in.
    std::int64_t seconds = stat.mtime_ms / 1000;
    if (stat.mtime_ms % 1000 < 0)
        --seconds;
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm parts{};
#ifdef _WIN32
    // localtime_s reports failure with a non-zero code, localtime_r with a null pointer; either
    // way a placeholder stands in for the date so the listing goes on.
    if (localtime_s(&parts, &when) != 0)
        return "?                  ";
#else
    if (localtime_r(&when, &parts) == nullptr)
        return "?                  ";
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// Stored size as a whole percentage of the original, truncated: 250 stored of 1000 gives " 25%".
// An empty file has no ratio and shows "-"; the value exceeds 100 when the stored form is larger.
std::string ratio(const zas_stat& stat) {
    if (stat.size == 0)
        return "  -";
    char text[16];
    std::snprintf(text, sizeof text, "%3u%%", static_cast<unsigned>(stat.stored_size * 100 / stat.size));
    return text;
}

// A JSON string: the name's bytes as UTF-8 where they are, every other byte
// as the character of that number (Latin-1).
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            ++i;
            continue;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // A whole UTF-8 sequence?
        std::size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
        // A sequence cut short by the end of the name is not valid and is escaped byte by byte.
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (valid && length == 3) {
            const unsigned char next = static_cast<unsigned char>(text[i + 1]);
            // E0 followed by a byte below A0 would be an overlong three-byte form; ED followed by
            // A0 or above would encode a UTF-16 surrogate, which UTF-8 does not allow.
            valid = !(c == 0xE0 && next < 0xA0) && !(c == 0xED && next >= 0xA0);
        }
        if (valid && length == 4) {
            const unsigned char next = static_cast<unsigned char>(text[i + 1]);
            // F0 with a second byte below 90 is overlong; F4 with 90 or above would exceed
            // U+10FFFF.
            valid = !(c == 0xF0 && next < 0x90) && !(c == 0xF4 && next >= 0x90);
        }
        if (valid) {
            out.append(text, i, length);
            i += length;
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
        ++i;
    }
    out.push_back('"');
    return out;
}

// Built from the broken-down date fields, not from mtime_ms; an undated entry gives an unquoted
// JSON null.
std::string jsonDate(const zas_stat& stat) {
    if ((stat.flags & ZAS_STAT_HAS_DATE) == 0)
        return "null";
    char text[64];
    std::snprintf(text, sizeof text, "\"%04u-%02u-%02uT%02u:%02u:%02u.%03uZ\"", stat.date.year, stat.date.month,
                  stat.date.day, stat.date.hour, stat.date.minute, stat.date.second, stat.date.milliseconds);
    return text;
}

} // namespace

// Words after the archive's path are patterns. Each selected entry prints one line: a JSON object,
// a long listing row, or just its name. A pattern that selects nothing makes the result kSome even
// though the rest are listed.
int runList(const Options& options) {
    ArchiveHandle archive;
    if (const int status = open(options, archive); status != kOk)
        return status;
    int status = kOk;
    const std::vector<Entry> entries = entriesOf(archive.get());
    const std::vector<std::string> patterns(options.words.begin() + 1, options.words.end());
    for (const Entry* entry : selected(entries, patterns, &status)) {
        const zas_stat& stat = entry->stat;
        if (options.json) {
            std::printf("{\"name\":%s,\"size\":%" PRIu64 ",\"stored_size\":%" PRIu64
                        ",\"storage\":\"%s\",\"date\":%s,\"mtime_ms\":",
                        jsonString(entry->name).c_str(), stat.size, stat.stored_size, storageName(stat).c_str(),
                        jsonDate(stat).c_str());
            // mtime_ms is printed apart from the format above because it must be a number when the
            // entry has a date and null when it has none.
            if ((stat.flags & ZAS_STAT_HAS_DATE) != 0)
                std::printf("%" PRId64, stat.mtime_ms);
            else
                std::fputs("null", stdout);
            std::printf(",\"damaged\":%s}\n", (stat.flags & ZAS_STAT_DAMAGED) != 0 ? "true" : "false");
        } else if (options.longListing) {
            std::printf("%s %12" PRIu64 " %12" PRIu64 " %-6s %4s  %s\n", localDate(stat).c_str(), stat.size,
                        stat.stored_size, storageName(stat).c_str(), ratio(stat).c_str(), entry->name.c_str());
        } else {
            std::printf("%s\n", entry->name.c_str());
        }
    }
    return status;
}

// ---- extract -------------------------------------------------------------------

namespace {

// Passed to the event callback as its user pointer: the callback reads the options, clears the
// progress line before any message, and lowers status to kSome on each failure it reports.
struct ExtractRun {
    const Options* options = nullptr;
    Progress* progress = nullptr;
    int status = kOk;
};

const char* skipReason(int reason) {
    switch (reason) {
    case ZAS_REASON_UNSAFE_NAME:
        return "unsafe name, skipped";
    case ZAS_REASON_PATH_TOO_LONG:
        return "path too long, skipped";
    case ZAS_REASON_DIRECTORY_SKIPPED:
        return "its directory was skipped";
    default:
        return "skipped";
    }
}

// Each message first clears the progress line so text does not land in the middle of it. Damage,
// write, skip and directory failures set kSome; date failures are only warnings, hidden by quiet,
// and leave the status alone. Every case returns 0.
int onExtractEvent(const zas_event* event, void* user) {
    ExtractRun& run = *static_cast<ExtractRun*>(user);
    // Skip messages use this display form of the path; the other messages build theirs with
    // eventPath.
    const std::string path = event->path != nullptr ? displayName(event->path) : std::string();
    switch (event->type) {
    case ZAS_EVENT_EXTRACT_FILE:
        run.progress->show(event->done, event->total, path);
        break;
    case ZAS_EVENT_FILE_EXTRACTED:
        if (run.options->verbose > 0) {
            run.progress->clear();
            std::printf("%s\n", eventPath(event->path).c_str());
        }
        break;
    case ZAS_EVENT_FILE_DAMAGED:
        run.progress->clear();
        error(eventPath(event->path) + ": " + zas_strerror(ZAS_E_ENTRY_DAMAGED) + ", not extracted");
        run.status = kSome;
        break;
    case ZAS_EVENT_FILE_WRITE_FAILED:
        run.progress->clear();
        error(eventPath(event->path) + ": cannot be written, not extracted");
        run.status = kSome;
        break;
    case ZAS_EVENT_FILE_SKIPPED:
    case ZAS_EVENT_DIR_SKIPPED:
        run.progress->clear();
        error(path + ": " + skipReason(event->reason));
        run.status = kSome;
        break;
    case ZAS_EVENT_DIR_CREATE_FAILED:
        run.progress->clear();
        error(eventPath(event->path) + ": directory cannot be created");
        run.status = kSome;
        break;
    case ZAS_EVENT_FILE_DATE_FAILED:
    case ZAS_EVENT_DIR_DATE_FAILED:
        if (!run.options->quiet) {
            run.progress->clear();
            warning(eventPath(event->path) + ": date not set");
        }
        break;
    default:
        break;
    }
    return 0;
}

// Whether the entry is to be written over what is at its place on disk.
bool replaces(const Options& options, const Entry& entry, const std::string& destination) {
    // With neither keep nor newer, everything is overwritten. With keep, anything already on disk
    // is kept. With newer, only a dated entry strictly newer than the file on disk replaces it:
    // equal times (2000 ms against 2000 ms) keep the file, and an undated entry never replaces
    // one.
    if (!options.keep && !options.newer)
        return true;
    const FileInfo info = examine(joined(destination, entry.name));
    if (!info.exists)
        return true;
    if (options.keep)
        return false;
    if ((entry.stat.flags & ZAS_STAT_HAS_DATE) == 0)
        return false;
    return entry.stat.mtime_ms > info.mtimeMs;
}

} // namespace

// With no patterns, keep or newer, the whole archive is extracted by one library call; otherwise
// each selected entry is checked against the disk and extracted on its own.
int runExtract(const Options& options) {
    ArchiveHandle archive;
    if (const int status = open(options, archive); status != kOk)
        return status;
    const std::string destination = options.directory.empty() ? std::string() : options.directory;
    if (!destination.empty()) {
        // Made when missing, as unzip -d and 7-Zip's -o do.
        const FileInfo info = examine(destination);
        std::error_code failure;
        // A path that exists but is not a directory is fatal before anything is created or
        // written.
        if (info.exists && !info.directory) {
            error(destination + ": " + systemReason(ENOTDIR));
            return kFatal;
        }
        // failure is set only by this call, so the check below sees an error only when creation
        // was attempted and failed.
        if (!info.exists)
            std::filesystem::create_directories(std::filesystem::path(destination), failure);
        if (failure) {
            error(destination + ": " + failure.message());
            return kFatal;
        }
    }
    Progress progress(!options.quiet);
    ExtractRun run;
    run.options = &options;
    run.progress = &progress;
    zas_set_event_callback(archive.get(), onExtractEvent, &run);

    const std::vector<std::string> patterns(options.words.begin() + 1, options.words.end());
    if (patterns.empty() && !options.keep && !options.newer) {
        zas_extract_counts counts{};
        const int status = zas_extract_all(archive.get(), destination.c_str(), &counts);
        progress.clear();
        // ZAS_E_INCOMPLETE means some entries were written and others not, which counts as a
        // partial result (kSome); any other failure of the whole extraction is fatal.
        if (status != ZAS_OK && status != ZAS_E_INCOMPLETE) {
            error(options.words[0] + ": " + zas_strerror(status));
            return kFatal;
        }
        return status == ZAS_OK ? run.status : kSome;
    }

    const std::vector<Entry> entries = entriesOf(archive.get());
    // true asks selected to add the -C hint when an unmatched word names an existing directory.
    for (const Entry* entry : selected(entries, patterns, &run.status, true)) {
        if (!replaces(options, *entry, destination)) {
            if (options.verbose > 0)
                std::printf("%s: kept\n", entry->name.c_str());
            continue;
        }
        const int status = zas_extract_index(archive.get(), entry->index, destination.c_str());
        if (status == ZAS_E_INCOMPLETE) {
            run.status = kSome;
        } else if (status != ZAS_OK) {
            progress.clear();
            error(entry->name + ": " + zas_strerror(status));
            // Out of memory, an archive changed under the reader, or cancellation ends the whole
            // run; any other failure is reported and extraction moves on to the next entry.
            if (status == ZAS_E_NOMEM || status == ZAS_E_CHANGED || status == ZAS_E_CANCELLED)
                return kFatal;
            run.status = kSome;
        }
    }
    return run.status;
}

// ---- cat -------------------------------------------------------------------------

int runCat(const Options& options) {
    // Each word after the archive's path names one entry, found with letter case folded, whose
    // bytes are streamed to standard output through one 64 KiB buffer. A missing or unreadable
    // entry gives kSome and the next word is tried; a failed write to standard output is fatal at
    // once.
    ArchiveHandle archive;
    if (const int status = open(options, archive); status != kOk)
        return status;
    int result = kOk;
    std::vector<char> buffer(1 << 16);
    for (std::size_t w = 1; w < options.words.size(); ++w) {
        const std::string& name = options.words[w];
        const std::string stored = normalisedPattern(name);
        std::uint64_t index = 0;
        // A word that normalises to nothing is treated as not found without a lookup.
        if (stored.empty() || zas_name_locate(archive.get(), stored.c_str(), ZAS_FL_NOCASE, &index) != ZAS_OK) {
            error(name + ": Not found in archive");
            result = kSome;
            continue;
        }
        zas_file* opened = nullptr;
        // If opening fails, status is not ZAS_OK, the read loop is skipped and the failure is
        // reported below; file owns whatever was returned either way.
        int status = zas_fopen_index(archive.get(), index, &opened);
        FileHandle file(opened);
        while (status == ZAS_OK) {
            std::size_t got = 0;
            status = zas_fread(file.get(), buffer.data(), buffer.size(), &got);
            // Zero bytes with ZAS_OK is the end of the entry.
            if (status != ZAS_OK || got == 0)
                break;
            if (std::fwrite(buffer.data(), 1, got, stdout) != got) {
                error(std::string("standard output: ") + systemReason(errno));
                return kFatal;
            }
        }
        if (status != ZAS_OK) {
            // Bytes already written go out before the message, so on a shared terminal the message
            // follows the partial output.
            std::fflush(stdout);
            error(name + ": " + zas_strerror(status));
            result = kSome;
        }
    }
    // The final flush surfaces write errors that buffering held back until now.
    if (std::fflush(stdout) != 0) {
        error(std::string("standard output: ") + systemReason(errno));
        return kFatal;
    }
    return result;
}

// ---- test ------------------------------------------------------------------------

int runTest(const Options& options) {
    // Every entry is tested in table order and any status other than ZAS_OK counts as damaged; a
    // closing line gives how many of all entries failed.
    ArchiveHandle archive;
    if (const int status = open(options, archive); status != kOk)
        return status;
    int result = kOk;
    Progress progress(!options.quiet);
    const std::vector<Entry> entries = entriesOf(archive.get());
    std::uint64_t total = 0;
    for (const Entry& entry : entries)
        total += entry.stat.size;
    std::uint64_t done = 0;
    std::size_t damaged = 0;
    for (const Entry& entry : entries) {
        // The progress line shows the bytes of the entries before this one, so it reaches total
        // only after the last test.
        progress.show(done, total, entry.name);
        done += entry.stat.size;
        const int status = zas_test_index(archive.get(), entry.index);
        if (status != ZAS_OK) {
            progress.clear();
            error(entry.name + ": " + zas_strerror(status));
            result = kSome;
            ++damaged;
        } else if (options.verbose > 0) {
            progress.clear();
            std::printf("%s: OK\n", entry.name.c_str());
        }
    }
    progress.clear();
    if (damaged != 0)
        error(std::to_string(damaged) + " of " + std::to_string(entries.size()) + " entries damaged");
    return result;
}

// ---- diff ------------------------------------------------------------------------

namespace {

// Whether the file's bytes are those of the entry: 1 yes, 0 no, -1 the entry is
// damaged or the file cannot be read (named).
int sameContent(zas_archive* archive, const Entry& entry, const std::string& path) {
    // The entry and the disk file are read in step, each chunk of the entry compared with the same
    // number of bytes from disk.
    StdioHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error(path + ": " + systemReason(errno));
        return -1;
    }
    zas_file* opened = nullptr;
    int status = zas_fopen_index(archive, entry.index, &opened);
    FileHandle stream(opened);
    std::vector<char> stored(1 << 16);
    std::vector<char> onDisk(1 << 16);
    while (status == ZAS_OK) {
        std::size_t got = 0;
        status = zas_fread(stream.get(), stored.data(), stored.size(), &got);
        if (status != ZAS_OK)
            break;
        // At the entry's end (got 0) one byte is read from disk to see whether the file goes on:
        // an entry of 10 bytes against a file of 11 reads that 11th byte and gives 0.
        const std::size_t read = std::fread(onDisk.data(), 1, got == 0 ? 1 : got, file.get());
        if (got == 0)
            return read == 0 ? 1 : 0;
        if (read != got || !std::equal(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(got),
                                       onDisk.begin()))
            return 0;
    }
    // Reached only when opening or reading the entry failed.
    error(entry.name + ": " + zas_strerror(status));
    return -1;
}

} // namespace

// Compares the archive with the regular files under options.words[1], matching them by folded
// name, and prints one sorted line per difference: missing, changed or added. Any line makes the
// result kSome.
int runDiff(const Options& options) {
    ArchiveHandle archive;
    if (const int status = open(options, archive); status != kOk)
        return status;
    const std::string& directory = options.words[1];
    const FileInfo top = examine(directory);
    // A missing directory is reported with the error examine gave; an existing non-directory with
    // ENOTDIR.
    if (!top.exists || !top.directory) {
        error(directory + ": " + systemReason(top.exists ? ENOTDIR : top.error));
        return kFatal;
    }
    // What the directory holds, by folded name.
    std::map<std::string, std::string> onDisk;
    std::error_code failure;
    namespace fs = std::filesystem;
    const fs::path root(directory);
    // The walk stops at its first error, which is then fatal; entries that are not regular files
    // are skipped.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, failure), end; !failure && it != end;
         it.increment(failure)) {
        std::error_code typeFailure;
        if (!it->is_regular_file(typeFailure))
            continue;
        std::string relative = it->path().lexically_relative(root).generic_string();
        // When two disk names fold to the same key, emplace keeps the first one met.
        onDisk.emplace(folded(relative), relative);
    }
    if (failure) {
        error(directory + ": " + failure.message());
        return kFatal;
    }
    int result = kOk;
    std::map<std::string, std::string> lines; // by folded name: the line to print
    const std::vector<Entry> entries = entriesOf(archive.get());
    // Assignment lets a later entry with the same folded name replace an earlier one.
    std::map<std::string, const Entry*> inArchive; // the last of each name, as extraction leaves it
    for (const Entry& entry : entries)
        inArchive[folded(entry.name)] = &entry;
    for (const auto& [key, entry] : inArchive) {
        const auto found = onDisk.find(key);
        if (found == onDisk.end()) {
            lines[key] = "missing " + entry->name;
            continue;
        }
        const std::string path = joined(directory, found->second);
        const FileInfo info = examine(path);
        bool changed = false;
        // A size difference settles it. Otherwise content mode compares bytes, and the default
        // compares dates, where an undated entry always counts as changed.
        if (info.size != entry->stat.size) {
            changed = true;
        } else if (options.content) {
            const int same = sameContent(archive.get(), *entry, path);
            if (same < 0)
                result = kSome;
            // An unreadable file or damaged entry (-1) is not listed as changed but still makes
            // the result kSome.
            changed = same == 0;
        } else {
            changed = (entry->stat.flags & ZAS_STAT_HAS_DATE) == 0 || entry->stat.mtime_ms != info.mtimeMs;
        }
        if (changed)
            lines[key] = "changed " + entry->name;
        // Matched files are erased, so what is left in onDisk is only in the directory.
        onDisk.erase(found);
    }
    for (const auto& [key, name] : onDisk)
        lines[key] = "added   " + name;
    // lines is keyed by folded name, so missing, changed and added lines come out interleaved in
    // one sorted order.
    for (const auto& [key, line] : lines)
        std::printf("%s\n", line.c_str());
    return lines.empty() ? result : kSome;
}

} // namespace tool
