// Writing an archive: entries are recorded first (a gathered tree, single
// directories and files from paths or memory), then finish() lays out the
// tables, streams every file's bytes into a new file beside the archive's
// name and gives it that name only once it is complete.
#pragma once

#include "archive/Format.h"
#include "platform/Platform.h"
#include "support/Memory.h"
#include "support/Reporter.h"
#include "write/ArchiveTarget.h"
#include "write/StoredEntry.h"

#include <cstdint>
#include <memory>
#include <optional>

// How a file is stored.
enum class FileStorage {
    store,     // as it is
    compress,  // as an LZSS block (an empty file as it is)
    smaller,   // as an LZSS block where that is smaller than the file
    byDefault, // as WriterOptions::storage says
};

struct WriterOptions {
    FileStorage storage = FileStorage::store;
    unsigned threads = 0; // coding threads; 0: one per core
    std::optional<unsigned> seed; // of the key generator; none: the clock
    bool move = false;    // delete the sources once the archive is on disk
    bool durable = false; // flush the archive to the disk before finishing
    bool exclusive = false; // never replace an existing file
    // Asked by addTree for every directory and file it finds below the
    // source, with the stored path ("\\a\\", "\\a\\b.txt") and 1 for a
    // directory: non-zero leaves it out, a directory with everything below.
    int (*filter)(const char* path, int isDirectory, void* user) = nullptr;
    void* filterUser = nullptr;
};

class ArchiveWriter {
public:
    explicit ArchiveWriter(zs archive);
    // A writer whose archive goes to target instead of a file; move mode
    // and durable do not apply to it.
    explicit ArchiveWriter(std::unique_ptr<ArchiveTarget> target);
    ~ArchiveWriter();
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    WriterOptions& options() noexcept { return m_options; }
    Reporter& reporter() noexcept { return m_reporter; }

    // Gathers the tree under source and records every directory and file,
    // in the order of the walk's sorted list. Without excludePath, source
    // must be a safe relative path, becomes part of every stored name, and
    // a top entry "\" comes first. ZAS_OK; ZAS_E_INVALID for an empty
    // source; ZAS_E_NAME for a source that cannot stand in stored names;
    // the gathering's status for a source that cannot be listed (the top
    // entry is recorded all the same).
    int addTree(const zs& source, bool excludePath);

    // storedName is a directory's stored name ("\a\b\"), or a file's
    // directory's stored name and its name. A directory that does not exist
    // yet is recorded without a date, with the levels above it. ZAS_E_NAME
    // for a name this system's extraction would refuse or fail to create
    // for its length (the same rules as the reader's unsafe flag).
    int addDirectory(const zs& storedName, const ArchiveDate& date);
    int addPath(const zs& directory, const zs& name, const zs& sourcePath);
    int addBuffer(const zs& directory, const zs& name, ByteBuffer bytes, const ArchiveDate& date);
    // A file entry of another archive, written as it is stored there unless
    // setStorage() asks for another storage. The caller has checked that its
    // sizes agree with its storage.
    int addCopy(const zs& directory, const zs& name, StoredEntry entry);
    // addPath, addBuffer and addCopy replace a recorded file whose path is
    // the same with letter case folded; addTree adds beside what is there.

    // path is a file's path ("\a\b.txt") or, ending in a backslash, a
    // directory's stored name. A path that names no recorded file names the
    // directory of that name. ZAS_OK or ZAS_E_NOT_FOUND; letter case folded.
    int remove(const zs& path);
    // Renames a recorded file, or a directory with everything below it, as
    // remove() finds them. ZAS_E_NOT_FOUND, ZAS_E_EXISTS (newPath is
    // recorded already), ZAS_E_NAME (newPath, or a path below it, cannot be
    // stored), ZAS_E_INVALID (the top, or a directory into itself).
    int rename(const zs& oldPath, const zs& newPath);
    // How the recorded file at path is stored. ZAS_OK or ZAS_E_NOT_FOUND.
    int setStorage(const zs& path, FileStorage storage);

    std::size_t fileCount() const noexcept;
    std::size_t directoryCount() const noexcept;
    // Whether the archive goes to a target of the caller's.
    bool hasTarget() const noexcept { return m_target != nullptr; }

    // Writes the archive; see zas_writer_finish. A status. Files are
    // written by path, letter case folded (as addTree records them), and
    // directories by name.
    int finish();

private:
    struct Plan;
    zs m_archive;
    WriterOptions m_options;
    Reporter m_reporter;
    std::unique_ptr<Plan> m_plan;
    std::unique_ptr<ArchiveTarget> m_target; // none: a file at m_archive
    bool m_finished = false;
};
