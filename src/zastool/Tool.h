// zastool: a client of the public C API (<zas.h>) and nothing else of the
// library. Shared pieces of the subcommands.
#pragma once

#include <zas.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tool {

// Exit statuses.
inline constexpr int kOk = 0;
inline constexpr int kSome = 1;  // some entries failed, differ or were damaged
inline constexpr int kFatal = 2; // a usage error or a failure that stopped the run

struct Options {
    std::string command;            // the full name: list, extract, ...
    std::vector<std::string> words; // the operands: archive first
    std::string directory;          // -C
    std::vector<std::string> excludes;
    int storage = ZAS_STORE;
    bool longListing = false;
    bool json = false;
    bool keep = false;
    bool newer = false;
    bool move = false;
    bool content = false;
    bool quiet = false;
    int verbose = 0;
};

// Messages on standard error, "zastool: " first.
void error(const std::string& message);
void warning(const std::string& message);
// The system's reason for errno's value.
std::string systemReason(int number);

// ---- Names and patterns ----------------------------------------------------

// A stored path ("\data\maps\harbour.map") as the tool shows it:
// "data/maps/harbour.map".
std::string displayName(const char* storedPath);
// A path an event gives (backslashes) as this system writes it.
std::string eventPath(const char* path);
// A name or pattern as the user typed it: '\' taken for '/', leading
// separators and "./" dropped, trailing separators dropped.
std::string normalisedPattern(const std::string& typed);
// Whether name matches the glob pattern (*, ?, [...]; '*' and '?' stop at
// '/', "**" does not), ASCII letters A-Z folded to a-z.
bool globMatches(const std::string& pattern, const std::string& name);
bool hasGlobCharacters(const std::string& pattern);
// Whether the pattern matches name or one of its directories: "data/maps"
// matches "data/maps/harbour.map".
bool selects(const std::string& pattern, const std::string& name);
// For --exclude: a pattern with a '/' is matched against the whole relative
// path (and its directories), one without against every component.
bool excluded(const std::vector<std::string>& patterns, const std::string& relativePath);
// Letter case folded as the archive orders names (A-Z only).
std::string folded(const std::string& text);

// ---- Files -------------------------------------------------------------------

struct FileInfo {
    bool exists = false;
    bool directory = false;
    bool regular = false;
    std::uint64_t size = 0;
    std::int64_t mtimeMs = 0;
    int error = 0; // errno when it does not exist or could not be examined
};
FileInfo examine(const std::string& path);
// path joined to a '/'-separated relative name.
std::string joined(const std::string& directory, const std::string& relative);
bool isAbsolute(const std::string& path);

// ---- Archives ----------------------------------------------------------------

struct ArchiveCloser {
    void operator()(zas_archive* archive) const { zas_close(archive); }
};
using ArchiveHandle = std::unique_ptr<zas_archive, ArchiveCloser>;
struct WriterFreer {
    void operator()(zas_writer* writer) const { zas_writer_free(writer); }
};
using WriterHandle = std::unique_ptr<zas_writer, WriterFreer>;

// Opens the archive for reading, naming the system's reason on failure. Returns
// a status: kOk, or kFatal after an error message.
int openArchive(const std::string& path, zas_archive** archive);
// Checks that path may be opened as an archive for update (as openArchive's
// messages). kOk or kFatal.
int checkArchivePath(const std::string& path);

struct Entry {
    std::uint64_t index = 0;
    std::string name; // display name
    zas_stat stat{};
};
std::vector<Entry> entriesOf(zas_archive* archive);
// The names of the stored directories, display form, without the top one.
std::vector<std::string> directoriesOf(zas_archive* archive);

// The progress line on standard error, when it is a terminal and not -q.
class Progress {
public:
    explicit Progress(bool enabled);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void show(std::uint64_t done, std::uint64_t total, const std::string& name);
    void clear();

private:
    bool m_enabled;
    bool m_shown = false;
};
bool standardErrorIsTerminal();

// ---- Subcommands ---------------------------------------------------------------

int runList(const Options& options);
int runExtract(const Options& options);
int runCat(const Options& options);
int runCreate(const Options& options);
int runUpdate(const Options& options);
int runDelete(const Options& options);
int runRename(const Options& options);
int runTest(const Options& options);
int runDiff(const Options& options);

} // namespace tool
