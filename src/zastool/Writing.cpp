// The subcommands that write an archive: create, update, delete, rename.
#include "Tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

namespace tool {
namespace {

namespace fs = std::filesystem;

// What one write reports to: its options, its progress line and the status
// its events leave.
struct WriteRun {
    explicit WriteRun(const Options& options, bool nameFiles = false)
        : options(&options), progress(!options.quiet), nameFiles(nameFiles) {}
    // Points at the caller's options, which must outlive the run.
    const Options* options;
    Progress progress;
    int status = kOk;
    bool nameFiles; // -v names every file written (create)
};

// Text for the reasons a writer event gives for leaving a source out; a reason not listed here
// gets the generic wording.
const char* leftOutReason(int reason) {
    switch (reason) {
    case ZAS_REASON_BACKSLASH:
        return "its name holds a backslash";
    case ZAS_REASON_UNSAFE_NAME:
        return "its name would not extract again";
    case ZAS_REASON_DIRECTORY_LINK:
        return "a link to a directory, not followed";
    case ZAS_REASON_NOT_REGULAR:
        return "not a regular file";
    case ZAS_REASON_DANGLING_LINK:
        return "a link that leads to no file";
    case ZAS_REASON_TOO_LARGE:
        return "4 GiB or more";
    case ZAS_REASON_PATH_TOO_LONG:
        return "path too long";
    case ZAS_REASON_CANNOT_LIST:
    case ZAS_REASON_SOURCE_UNLISTABLE:
        return "cannot be listed";
    case ZAS_REASON_NO_SOURCE:
        return "No such file or directory";
    case ZAS_REASON_NOT_DIRECTORY:
        return "not a directory";
    case ZAS_REASON_CANNOT_OPEN:
        return "cannot be opened";
    case ZAS_REASON_CANNOT_READ:
        return "cannot be read";
    case ZAS_REASON_CHANGED_SIZE:
        return "changed size while read";
    default:
        return "cannot be stored";
    }
}

int onWriteEvent(const zas_event* event, void* user) {
    // user is the WriteRun given to zas_writer_set_event_callback in openWriter.
    WriteRun& run = *static_cast<WriteRun*>(user);
    switch (event->type) {
    case ZAS_EVENT_WRITE_FILE:
        run.progress.show(event->done, event->total, eventPath(event->path));
        // -v names each written file only for create; the progress line is cleared first so the
        // name starts on a clean line.
        if (run.nameFiles && run.options->verbose > 0) {
            run.progress.clear();
            std::printf("%s\n", eventPath(event->path).c_str());
        }
        break;
    case ZAS_EVENT_SOURCE_LEFT_OUT:
        // Every message case clears the progress line before printing.
        run.progress.clear();
        error(eventPath(event->path) + ": " + leftOutReason(event->reason) + ", left out");
        // A source left out makes the run end with kSome.
        run.status = kSome;
        break;
    case ZAS_EVENT_SOURCE_KEPT:
        run.progress.clear();
        warning(eventPath(event->path) + ": " +
                (event->reason == ZAS_REASON_IS_ARCHIVE ? "is the archive" : "changed after it was read") +
                ", not deleted");
        // A kept source is only a warning; the status stays as it was.
        break;
    case ZAS_EVENT_REMOVE_FAILED:
        run.progress.clear();
        error(eventPath(event->path) + ": cannot be deleted");
        run.status = kSome;
        break;
    case ZAS_EVENT_COPY_DAMAGED:
        run.progress.clear();
        // The path is a stored name, so it goes through displayName rather than eventPath; the
        // status is left unchanged.
        error(displayName(event->path) + ": " + zas_strerror(ZAS_E_ENTRY_DAMAGED));
        break;
    default:
        break;
    }
    return 0;
}

// The archive path as it stays valid after changing to -C's directory.
std::string archivePathBeforeChdir(const Options& options) {
    const std::string& path = options.words[0];
    // Without -C, or with an absolute path, the path stays as typed.
    if (options.directory.empty() || isAbsolute(path))
        return path;
    std::error_code failure;
    // Made absolute against the directory current before -C is applied, so it still names the same
    // file afterwards; if that fails the typed path is used.
    const fs::path absolute = fs::absolute(fs::path(path), failure);
    return failure ? path : absolute.string();
}

int changeDirectory(const Options& options) {
    if (options.directory.empty())
        return kOk;
    std::error_code failure;
    // The error_code overload reports failure without throwing.
    fs::current_path(fs::path(options.directory), failure);
    if (failure) {
        error(options.directory + ": " + failure.message());
        return kFatal;
    }
    return kOk;
}

// A source as the archive stores it: '/'-separated, relative to the current
// directory, without "." components. Empty (after an error) when it lies
// outside the current directory.
std::string storedSource(const std::string& typed) {
    std::string source = typed;
#ifdef _WIN32
    // On Windows backslashes become '/' before the path is parsed.
    for (char& c : source)
        if (c == '\\')
            c = '/';
#endif
    fs::path path(source);
    if (path.is_absolute()) {
        std::error_code failure;
        const fs::path here = fs::weakly_canonical(fs::current_path(), failure);
        const fs::path there = fs::weakly_canonical(path, failure);
        // Both sides go through weakly_canonical, so links are resolved before comparing:
        // "/home/u/proj/a" with "/home/u/proj" current gives "a".
        path = there.lexically_relative(here);
    } else {
        // Relative paths are only normalised lexically: "a/./b" gives "a/b" and "a/../b" gives
        // "b".
        path = path.lexically_normal();
    }
    std::string relative = path.generic_string();
    // lexically_normal keeps a trailing separator ("dir/"), which is dropped here.
    while (!relative.empty() && relative.back() == '/')
        relative.pop_back();
    if (relative.empty() || relative == ".")
        return "."; // the current directory's contents, named below it
    // Only ".." itself or a "../" prefix is outside, so a name such as "..x" is accepted.
    if (relative == ".." || relative.rfind("../", 0) == 0) {
        error(typed + ": outside the current directory (give -C DIR and the path below it)");
        return std::string();
    }
    return relative;
}

int onFilter(const char* path, int isDirectory, void* user) {
    (void)isDirectory;
    const Options& options = *static_cast<const Options*>(user);
    // A nonzero return leaves the path out; displayName gives the '/'-separated form excluded
    // expects.
    return excluded(options.excludes, displayName(path)) ? 1 : 0;
}

// Opens a writer at archive (update: one that starts with its entries)
// whose events go to run. kOk, or kFatal after an error message.
int openWriter(const std::string& archive, bool update, WriterHandle& writer, WriteRun& run) {
    zas_writer* opened = nullptr;
    const int status = update ? zas_writer_open_update(archive.c_str(), 0, &opened)
                              : zas_writer_open(archive.c_str(), 0, &opened);
    // The handle takes whatever was returned before the status is checked, so a writer is freed on
    // every path.
    writer.reset(opened);
    if (status != ZAS_OK) {
        error(archive + ": " + zas_strerror(status));
        return kFatal;
    }
    // run receives every event until the writer finishes, so it must outlive zas_writer_finish.
    zas_writer_set_event_callback(opened, onWriteEvent, &run);
    return kOk;
}

int finish(zas_writer* writer, const std::string& archive, WriteRun& run) {
    const int status = zas_writer_finish(writer);
    // Events during finishing may draw the progress line, so it is cleared afterwards.
    run.progress.clear();
    if (status == ZAS_OK)
        return run.status;
    if (status == ZAS_E_ENTRY_DAMAGED)
        error(archive + ": not written: damaged entries (delete them to repair the archive)");
    else if (status == ZAS_E_NOT_FOUND)
        error(archive + ": not written: no file to store");
    else
        error(archive + ": " + zas_strerror(status));
    return kFatal;
}

} // namespace

int runCreate(const Options& options) {
    // Computed before changeDirectory, since the sources are resolved inside -C's directory.
    const std::string archive = archivePathBeforeChdir(options);
    // The archive need not exist yet, but a directory in its place is refused before any writer is
    // opened.
    if (const FileInfo info = examine(archive); info.exists && info.directory) {
        error(archive + ": " + systemReason(EISDIR));
        return kFatal;
    }
    WriterHandle writer;
    WriteRun run(options, true);
    if (const int opened = openWriter(archive, false, writer, run); opened != kOk)
        return opened;
    zas_writer_set_option(writer.get(), ZAS_OPT_COMPRESS, options.storage);
    if (options.move)
        zas_writer_set_option(writer.get(), ZAS_OPT_MOVE, 1);
    if (!options.excludes.empty())
        zas_writer_set_filter(writer.get(), onFilter, const_cast<Options*>(&options));
    if (const int changed = changeDirectory(options); changed != kOk)
        return changed;

    std::size_t added = 0;
    for (std::size_t w = 1; w < options.words.size(); ++w) {
        const std::string source = storedSource(options.words[w]);
        // A source outside the current directory stops the whole run; the writer handle frees the
        // unfinished writer.
        if (source.empty())
            return kFatal;
        const FileInfo info = examine(source);
        if (!info.exists) {
            error(options.words[w] + ": " + systemReason(info.error));
            run.status = kSome;
            continue;
        }
        // A top-level source matching --exclude is skipped without a message; "." is never
        // excluded.
        if (source != "." && excluded(options.excludes, source))
            continue;
        // added counts sources the writer accepted; a failed add takes its count back.
        ++added;
        const int status =
            info.directory
                ? zas_writer_add_tree(writer.get(), source.c_str(), source == "." ? ZAS_TREE_EXCLUDE_PATH : 0)
                : zas_writer_add_path(writer.get(), source.c_str(), source.c_str());
        if (status != ZAS_OK) {
            error(options.words[w] + ": " + zas_strerror(status));
            run.status = kSome;
            --added;
        }
    }
    // With nothing accepted the archive is never finished, and the run is fatal.
    if (added == 0) {
        error(options.words[0] + ": not written: no file to store");
        return kFatal;
    }
    return finish(writer.get(), archive, run);
}

// ---- update ----------------------------------------------------------------------

namespace {

struct Updating {
    // options, writer and archive are not owned; they point into runUpdate's handles.
    const Options* options = nullptr;
    zas_writer* writer = nullptr;
    zas_archive* archive = nullptr;
    // Folded, so "Data" and "data" count as the same directory.
    std::set<std::string> directories; // folded names in the archive
    // What was added or replaced; when it stays 0 the archive is not rewritten.
    std::size_t changes = 0;
    int status = kOk;

    // Absolute when -C was given, so it still names the archive after the directory change.
    std::string archivePath; // never added to itself

    void file(const std::string& name) {
        if (excluded(options->excludes, name))
            return;
        std::error_code failure;
        // The archive itself is skipped even when reached through another path; if the comparison
        // fails, equivalent gives false and the file is handled.
        if (fs::equivalent(fs::path(name), fs::path(archivePath), failure))
            return;
        const FileInfo info = examine(name);
        std::uint64_t index = 0;
        // The lookup ignores letter case, matching the archive's folded order.
        bool present = zas_name_locate(archive, name.c_str(), ZAS_FL_NOCASE, &index) == ZAS_OK;
        if (present) {
            zas_stat stat;
            // An entry is left alone only when its size matches, it has a date equal to the file's
            // to the millisecond, and it is not damaged; a damaged entry is always written again.
            if (zas_stat_index(archive, index, &stat) == ZAS_OK && stat.size == info.size &&
                (stat.flags & ZAS_STAT_HAS_DATE) != 0 && stat.mtime_ms == info.mtimeMs &&
                (stat.flags & ZAS_STAT_DAMAGED) == 0)
                return;
        }
        // Stored under the name it was found by, replacing any entry of that name.
        const int status = zas_writer_add_path(writer, name.c_str(), name.c_str());
        if (status != ZAS_OK) {
            error(name + ": " + zas_strerror(status));
            this->status = kSome;
            return;
        }
        if (options->verbose > 0)
            std::printf("%s %s\n", present ? "replaced" : "added   ", name.c_str());
        ++changes;
    }

    void directory(const std::string& name, const FileInfo& info) {
        // Already in the archive, or added earlier in this run.
        if (directories.count(folded(name)) != 0)
            return;
        const int status = zas_writer_add_dir(writer, name.c_str(), info.mtimeMs);
        if (status != ZAS_OK) {
            error(name + ": " + zas_strerror(status));
            this->status = kSome;
            return;
        }
        // Recorded so a directory named again later is not added twice.
        directories.insert(folded(name));
        ++changes;
    }

    void tree(const std::string& top) {
        // What the walk finds, then handled in the order of names (case
        // folded), as the archive orders them.
        std::vector<std::pair<std::string, bool>> found; // name, directory
        std::error_code failure;
        // The error_code constructor does not throw, and directory_options::none leaves linked
        // directories unfollowed.
        fs::recursive_directory_iterator it(fs::path(top), fs::directory_options::none, failure);
        if (failure) {
            error(top + ": " + failure.message());
            status = kSome;
            return;
        }
        for (const fs::recursive_directory_iterator end; it != end; it.increment(failure)) {
            // An increment error ends the walk; entries already found are still handled.
            if (failure) {
                error(it->path().generic_string() + ": " + failure.message());
                status = kSome;
                break;
            }
            const std::string name =
                top == "." ? it->path().lexically_relative(".").generic_string() : it->path().generic_string();
            std::error_code typeFailure;
            // symlink_status judges a link as a link, so a link to a directory is never descended
            // into.
            const fs::file_status type = it->symlink_status(typeFailure);
            if (excluded(options->excludes, name)) {
                // An excluded directory is not descended into, so nothing below it is seen.
                if (fs::is_directory(type))
                    it.disable_recursion_pending();
                continue;
            }
            if (fs::is_directory(type)) {
                found.emplace_back(name, true);
            } else if (fs::is_regular_file(type) ||
                       (fs::is_symlink(type) && fs::is_regular_file(it->status(typeFailure)))) {
                found.emplace_back(name, false);
            } else if (!options->quiet) {
                warning(name + ": not a regular file, left out");
            }
        }
        std::sort(found.begin(), found.end(),
                  [](const auto& a, const auto& b) { return folded(a.first) < folded(b.first); });
        for (const auto& [name, isDirectory] : found) {
            // Each directory is examined afresh to pass its modification time.
            if (isDirectory)
                directory(name, examine(name));
            else
                file(name);
        }
    }
};

// The archive at archivePath opened twice: to read what it holds, and for
// change, reporting to run. kOk, or the status to end with (after an error
// message).
int openForChange(const std::string& archivePath, ArchiveHandle& archive, WriterHandle& writer, WriteRun& run) {
    zas_archive* reading = nullptr;
    // The reading handle comes first through openArchive, whose path checks give the error
    // messages; the writer is then opened for update on the same path.
    if (const int status = openArchive(archivePath, &reading); status != kOk)
        return status;
    archive.reset(reading);
    return openWriter(archivePath, true, writer, run);
}

} // namespace

int runUpdate(const Options& options) {
    const std::string archivePath = archivePathBeforeChdir(options);
    ArchiveHandle archive;
    WriterHandle writer;
    WriteRun run(options);
    if (const int status = openForChange(archivePath, archive, writer, run); status != kOk)
        return status;
    // Compression applies to the files this run adds.
    zas_writer_set_option(writer.get(), ZAS_OPT_COMPRESS, options.storage);

    Updating updating;
    updating.options = &options;
    updating.writer = writer.get();
    updating.archive = archive.get();
    updating.archivePath = archivePath;
    // Seeded with the archive's directories so those already stored are not added again.
    for (const std::string& name : directoriesOf(archive.get()))
        updating.directories.insert(folded(name));
    // The change of directory comes after both handles are open, with archivePath already
    // absolute.
    if (const int changed = changeDirectory(options); changed != kOk)
        return changed;
    for (std::size_t w = 1; w < options.words.size(); ++w) {
        const std::string source = storedSource(options.words[w]);
        if (source.empty())
            return kFatal;
        const FileInfo info = examine(source);
        if (!info.exists) {
            error(options.words[w] + ": " + systemReason(info.error));
            // A missing source marks kSome, and the other sources are still handled.
            updating.status = kSome;
        } else if (source != "." && excluded(options.excludes, source)) {
            continue;
        } else if (info.directory) {
            // A named directory is added itself, then its contents; "." adds only its contents.
            if (source != ".")
                updating.directory(source, info);
            updating.tree(source);
        } else {
            updating.file(source);
        }
    }
    // With nothing changed the archive is not rewritten; the status is kOk or kSome.
    if (updating.changes == 0)
        return updating.status;
    // No handle of ours may hold the archive while the new one takes its
    // name: Windows refuses to replace an open file.
    updating.archive = nullptr;
    archive.reset();
    const int written = finish(writer.get(), archivePath, run);
    // A fatal write wins; otherwise the worse of the two statuses, so a clean write after a failed
    // source gives kSome.
    return written == kFatal ? kFatal : std::max(written, updating.status);
}

// ---- delete, rename ----------------------------------------------------------------

int runDelete(const Options& options) {
    // delete takes no -C, so the path is used as typed.
    const std::string& archivePath = options.words[0];
    ArchiveHandle archive;
    WriterHandle writer;
    WriteRun run(options);
    if (const int status = openForChange(archivePath, archive, writer, run); status != kOk)
        return status;

    // Both lists are read before any removal and are not changed by it.
    const std::vector<Entry> entries = entriesOf(archive.get());
    const std::vector<std::string> directories = directoriesOf(archive.get());
    int result = kOk;
    std::size_t removed = 0;
    for (std::size_t w = 1; w < options.words.size(); ++w) {
        // A pattern that normalises to empty, such as "/" or "./", matches nothing and is reported
        // as not found.
        const std::string pattern = normalisedPattern(options.words[w]);
        bool matched = false;
        // Directories first: each with everything below it.
        for (const std::string& name : directories)
            if (!pattern.empty() && globMatches(pattern, name)) {
                matched = true;
                const int removing = zas_writer_remove(writer.get(), (name + "/").c_str());
                if (removing == ZAS_OK) {
                    ++removed;
                    if (options.verbose > 0)
                        std::printf("%s/\n", name.c_str());
                }
            }
        for (const Entry& entry : entries)
            if (!pattern.empty() && selects(pattern, entry.name)) {
                matched = true;
                // The stored path is passed unchanged rather than the display name.
                const int removing = zas_writer_remove(writer.get(), entry.stat.path);
                if (removing == ZAS_OK) {
                    ++removed;
                    if (options.verbose > 0)
                        std::printf("%s\n", entry.name.c_str());
                }
            }
        if (!matched) {
            error(options.words[w] + ": Not found in archive");
            result = kSome;
        }
    }
    // With nothing removed the archive is not rewritten.
    if (removed == 0)
        return result;
    archive.reset(); // as in runUpdate
    const int written = finish(writer.get(), archivePath, run);
    // A clean write returns the pattern result; otherwise the write's status.
    return written == kOk ? result : written;
}

int runRename(const Options& options) {
    const std::string& archivePath = options.words[0];
    // Only a writer is opened here, so the path is probed first to give the same messages as
    // openArchive.
    if (const int checked = checkArchivePath(archivePath); checked != kOk)
        return checked;
    WriterHandle writer;
    WriteRun run(options);
    if (const int opened = openWriter(archivePath, true, writer, run); opened != kOk)
        return opened;
    const std::string from = normalisedPattern(options.words[1]);
    const std::string to = normalisedPattern(options.words[2]);
    // An empty name is refused as ZAS_E_NAME without calling the library.
    const int status = from.empty() || to.empty() ? ZAS_E_NAME : zas_writer_rename(writer.get(), from.c_str(), to.c_str());
    if (status == ZAS_E_NOT_FOUND) {
        error(options.words[1] + ": Not found in archive");
        return kSome;
    }
    if (status == ZAS_E_EXISTS) {
        error(options.words[2] + ": already in the archive");
        return kSome;
    }
    if (status != ZAS_OK) {
        error(options.words[2] + ": " + zas_strerror(status));
        // Every rename failure ends with kSome and the archive is not finished.
        return kSome;
    }
    return finish(writer.get(), archivePath, run);
}

} // namespace tool
