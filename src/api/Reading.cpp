// The reading half of the C API: opening, the catalogue, look-up, streams
// and extraction.
#include "api/Handles.h"

#include "archive/StoredName.h"
#include "platform/Platform.h"
#include "platform/Stream.h"
#include "read/EntryStream.h"
#include "read/Extraction.h"
#include "support/Workers.h"

#include <algorithm>
#include <optional>
#include <cstring>
#include <string_view>

// A stream bound to one entry; zas_fopen_index adds a hold on the archive and zas_fclose gives it
// back, so the referenced archive outlives the stream. The archive member comes first because the
// stream is built from its reader.
struct zas_file {
    zas_file(const zas_archive& archive, std::size_t index, const SeekOptions& options)
        : archive(archive), stream(archive.reader, index, options) {}
    const zas_archive& archive; // held until the stream is closed
    EntryStream stream;
};

namespace {

// Only ASCII A-Z are folded; bytes of 0x80 and above stay as they are, so the order is the same
// under every locale.
unsigned char foldCase(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Orders paths as the archive orders its names: A-Z folded to a-z, then
// unsigned bytes.
int compareFolded(std::string_view one, std::string_view other) {
    const std::size_t common = std::min(one.size(), other.size());
    for (std::size_t i = 0; i < common; ++i) {
        // Unsigned bytes fold before subtracting: "\OK\a" and "\ok\A" compare equal, and a byte
        // above 0x7F sorts after every ASCII letter.
        const int difference = foldCase(static_cast<unsigned char>(one[i])) - foldCase(static_cast<unsigned char>(other[i]));
        if (difference != 0)
            return difference;
    }
    // On a common prefix the shorter path sorts first: "\ok" comes before "\ok\".
    return one.size() < other.size() ? -1 : one.size() > other.size() ? 1 : 0;
}

void buildLookup(const zas_archive& archive) {
    archive.lookup.resize(archive.paths.size());
    for (std::size_t i = 0; i < archive.lookup.size(); ++i)
        archive.lookup[i] = static_cast<std::uint32_t>(i);
    // The sort must be stable: paths that fold equal keep rising index order, which lastExact and
    // the case-free look-up in zas_name_locate depend on.
    std::stable_sort(archive.lookup.begin(), archive.lookup.end(), [&](std::uint32_t one, std::uint32_t other) {
        return compareFolded(archive.paths[one], archive.paths[other]) < 0;
    });
}

// A codec context from the archive's pool, given back when the lease goes.
class PooledContext {
public:
    explicit PooledContext(const zas_archive& archive) : m_archive(archive) {
        {
            // The lock covers only taking a context from the pool; a new one, when the pool is
            // empty, is allocated after the lock is released.
            const std::lock_guard lock(archive.poolMutex);
            if (!archive.pool.empty()) {
                m_context = std::move(archive.pool.back());
                archive.pool.pop_back();
            }
        }
        if (!m_context)
            m_context = std::make_unique<LzssContext>();
        // A fresh ring: an entry never decodes differently for what was read before.
        m_context->setCarriedState(LzssContext::CarriedState{});
    }
    ~PooledContext() {
        // push_back may throw bad_alloc, which a destructor must not let out; the unique_ptr then
        // frees the context instead.
        try {
            const std::lock_guard lock(m_archive.poolMutex);
            m_archive.pool.push_back(std::move(m_context));
        } catch (...) {
            // The context is freed instead.
        }
    }
    PooledContext(const PooledContext&) = delete;
    PooledContext& operator=(const PooledContext&) = delete;

    LzssContext& get() { return *m_context; }

private:
    const zas_archive& m_archive;
    std::unique_ptr<LzssContext> m_context;
};

// Takes the output of a decoding that only tests an entry.
class DropSink final : public LzssSink {
public:
    // Accepting every write lets the decoder run to its end, so only its own feed and finish
    // results tell a test whether the entry decodes.
    bool write(const unsigned char*, std::size_t) override { return true; }
};

// Reads entry index whole: into buffer, or nowhere when buffer is null.
int readEntry(const zas_archive& archive, std::size_t index, unsigned char* buffer) {
    const ArchiveReader& reader = archive.reader;
    const FileEntry& file = reader.files()[index];
    const std::uint64_t offset = reader.offsetOf(index);
    // When entryCanBeSound rejects the entry, nothing is read from the archive.
    if (!entryCanBeSound(reader, index))
        return ZAS_E_ENTRY_DAMAGED;
    // Entries that are not compressed are read directly: file.size bytes at the entry's offset.
    if (file.storage != kStorageCompressed) {
        if (buffer != nullptr)
            return reader.readAt(offset, buffer, file.size) ? ZAS_OK : ZAS_E_READ;
        // Stored bytes are whatever they are: present is sound.
        return ZAS_OK;
    }
    // The lease lasts until readEntry returns, so the context goes back to the pool on every early
    // error return too.
    PooledContext context(archive);
    // Into the caller's buffer directly, or through a sink that drops the
    // bytes when only testing.
    DropSink nowhere;
    // optional lets one decoder be built by either of two constructors, one taking the caller's
    // buffer and one taking a sink.
    std::optional<LzssBlockDecoder> decoder;
    if (buffer != nullptr)
        decoder.emplace(context.get(), file.storedSize, file.size, buffer);
    else
        decoder.emplace(context.get(), file.storedSize, file.size, nowhere);
    ByteBuffer input(std::size_t{64} << 10);
    for (std::uint64_t done = 0; done < file.storedSize;) {
        // Reads the stored bytes in 64 KiB chunks: storedSize 150000 is read as 65536, 65536 and
        // 18928.
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), file.storedSize - done));
        if (!reader.readAt(offset + done, input.data(), count))
            return ZAS_E_READ;
        done += count;
        // A feed that fails stops reading; the rest of the stored bytes are never read.
        if (!decoder->feed(input.data(), count))
            return ZAS_E_ENTRY_DAMAGED;
    }
    return decoder->finish() ? ZAS_OK : ZAS_E_ENTRY_DAMAGED;
}

// A new archive handle whose reader open() opens; its paths are filled in.
template <class Open>
int openArchive(Open open, zas_archive*& archive) {
    // The handle is owned by the unique_ptr until everything has succeeded, so a failed open or a
    // throw frees it and leaves the caller's pointer null.
    auto opened = std::make_unique<zas_archive>();
    if (const int status = open(opened->reader); status != ZAS_OK)
        return status;
    const FileList& files = opened->reader.files();
    opened->paths.reserve(files.size());
    for (const FileEntry& file : files) {
        const DirEntry* directory = opened->reader.directoryOf(file);
        // An entry whose directory index names no directory gets a path that is its bare name,
        // such as "lost.txt".
        zs full = directory != nullptr ? directory->name : zs();
        full += file.name;
        opened->paths.push_back(std::move(full));
    }
    // Ownership passes to the caller with the single hold that holds starts with.
    archive = opened.release();
    return ZAS_OK;
}

// Whether index names a file entry; one that does fits in size_t, where
// that is 32 bits too (WebAssembly), as the entries are all in memory.
bool validIndex(const zas_archive* archive, std::uint64_t index) {
    // The index is compared as 64 bits before any cast, so on a 32-bit size_t a huge index cannot
    // wrap around to a valid one.
    return index < archive->reader.files().size();
}

} // namespace

void api::releaseArchive(const zas_archive* archive) noexcept {
    // acq_rel makes the writes of every earlier holder, on any thread, visible to the one that
    // deletes.
    if (archive->holds.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete archive;
}

extern "C" {

int zas_open(const char* path, unsigned flags, zas_archive** archive) {
    // The output is cleared before the checks, so every failure leaves it null; flags must be 0.
    if (archive != nullptr)
        *archive = nullptr;
    if (path == nullptr || archive == nullptr || flags != 0)
        return ZAS_E_INVALID;
    return api::guarded([&]() -> int {
        return openArchive([&](ArchiveReader& reader) { return reader.open(api::enginePath(path)); }, *archive);
    });
}

int zas_open_memory(const void* data, size_t size, zas_release_fn release, void* user, unsigned flags,
                    zas_archive** archive) {
    // Called once whatever happens, when the archive goes or the open fails.
    ReleaseCall releaseCall(release, user);
    if (archive != nullptr)
        *archive = nullptr;
    // A null pointer is allowed only when size is 0.
    if ((data == nullptr && size != 0) || archive == nullptr || flags != 0)
        return ZAS_E_INVALID;
    return api::guarded([&]() -> int {
        return openArchive(
            [&](ArchiveReader& reader) { return reader.open(memorySource(data, size, std::move(releaseCall))); },
            *archive);
    });
}

int zas_open_callbacks(zas_read_at_fn read_at, zas_release_fn release, void* user, uint64_t size, unsigned flags,
                       zas_archive** archive) {
    // As with memory, the release callback fires once even if read_at is null or the open fails.
    ReleaseCall releaseCall(release, user);
    if (archive != nullptr)
        *archive = nullptr;
    if (read_at == nullptr || archive == nullptr || flags != 0)
        return ZAS_E_INVALID;
    return api::guarded([&]() -> int {
        return openArchive(
            [&](ArchiveReader& reader) {
                return reader.open(callbackSource(read_at, user, size, std::move(releaseCall)));
            },
            *archive);
    });
}

int zas_close(zas_archive* archive) {
    // Closing null is allowed; with streams still open only this handle's hold goes, and the last
    // zas_fclose frees the archive.
    if (archive != nullptr)
        api::releaseArchive(archive);
    return ZAS_OK;
}

int zas_probe(const char* path, zas_info* info) {
    if (path == nullptr)
        return ZAS_E_INVALID;
    return api::guarded([&]() -> int {
        std::int64_t length = 0;
        const Stream file(openRegularFile(api::enginePath(path).c_str(), length));
        if (!file.isOpen())
            return ZAS_E_OPEN;
        ArchiveHeader header;
        int status = readArchiveHeader(file.get(), header);
        // Header fields are added in 64 bits: with tables of 100 and 20 bytes, the data starts at
        // kHeaderSize + 120, and a file shorter than that is reported as truncated.
        const std::uint64_t dataStart = kHeaderSize + std::uint64_t{header.fileTableSize} + header.dirTableSize;
        if (status == ZAS_OK && dataStart > static_cast<std::uint64_t>(length))
            status = ZAS_E_TRUNCATED;
        // Info is filled for every result except not-an-archive, so a damaged or other-version
        // header still reports its fields; negative counts are reported as 0.
        if (info != nullptr && status != ZAS_E_NOT_ARCHIVE) {
            *info = zas_info{};
            info->version = static_cast<double>(archiveVersion(header));
            info->key = header.key;
            info->format_code = header.formatCode;
            info->file_count = static_cast<std::uint64_t>(std::max(header.fileCount, 0));
            info->dir_count = static_cast<std::uint64_t>(std::max(header.dirCount, 0));
            info->data_offset = dataStart;
            info->archive_size = static_cast<std::uint64_t>(length);
        }
        return status;
    });
}

int zas_get_info(const zas_archive* archive, zas_info* info) {
    if (archive == nullptr || info == nullptr)
        return ZAS_E_INVALID;
    // Everything comes from the reader already open in memory, so nothing here can throw and no
    // guard is needed.
    const ArchiveReader& reader = archive->reader;
    *info = zas_info{};
    info->version = static_cast<double>(archiveVersion(reader.header()));
    info->key = reader.header().key;
    info->format_code = reader.header().formatCode;
    info->file_count = reader.files().size();
    info->dir_count = reader.dirs().size();
    info->data_offset = reader.dataStart();
    info->archive_size = reader.length();
    return ZAS_OK;
}

int zas_check_unchanged(const zas_archive* archive) {
    if (archive == nullptr)
        return ZAS_E_INVALID;
    return archive->reader.unchanged() ? ZAS_OK : ZAS_E_CHANGED;
}

int zas_entry_count(const zas_archive* archive, uint64_t* count) {
    if (archive == nullptr || count == nullptr)
        return ZAS_E_INVALID;
    *count = archive->reader.files().size();
    return ZAS_OK;
}

int zas_dir_count(const zas_archive* archive, uint64_t* count) {
    if (archive == nullptr || count == nullptr)
        return ZAS_E_INVALID;
    *count = archive->reader.dirs().size();
    return ZAS_OK;
}

// The name, directory and path pointers point into strings the handle owns and stay valid only
// while the archive is held.
int zas_stat_index(const zas_archive* archive, uint64_t index, zas_stat* stat) {
    if (archive == nullptr || stat == nullptr)
        return ZAS_E_INVALID;
    if (!validIndex(archive, index))
        return ZAS_E_INDEX;
    const auto at = static_cast<std::size_t>(index);
    const ArchiveReader& reader = archive->reader;
    const FileEntry& file = reader.files()[at];
    const DirEntry* directory = reader.directoryOf(file);
    *stat = zas_stat{};
    stat->index = index;
    stat->name = file.name.c_str();
    stat->directory = directory != nullptr ? directory->name.c_str() : "";
    stat->path = archive->paths[at].c_str();
    stat->size = file.size;
    stat->stored_size = file.storedSize;
    stat->offset = reader.offsetOf(at);
    stat->date = api::publicDate(file.date);
    stat->dir_index = file.dirIndex;
    if (file.storage == kStorageCompressed)
        stat->flags |= ZAS_STAT_COMPRESSED;
    // HAS_DATE is set only when the stored date turns into milliseconds; a year of 0 leaves
    // mtime_ms 0 and the flag clear.
    if (api::millisecondsFromDate(file.date, stat->mtime_ms))
        stat->flags |= ZAS_STAT_HAS_DATE;
    if (directory == nullptr)
        stat->flags |= ZAS_STAT_NO_DIRECTORY;
    // An entry is unsafe when it has no directory, when isSafeStoredPath rejects its stored path,
    // when its name is empty or when the path is too long.
    if (directory == nullptr || !isSafeStoredPath(directory->name, file.name, kSystemNameRules) || file.name.empty() ||
        isStoredPathTooLong(directory->name, file.name))
        stat->flags |= ZAS_STAT_UNSAFE;
    if (!entryCanBeSound(reader, at))
        stat->flags |= ZAS_STAT_DAMAGED;
    return ZAS_OK;
}

int zas_dir_stat_index(const zas_archive* archive, uint64_t index, zas_dir_stat* stat) {
    if (archive == nullptr || stat == nullptr)
        return ZAS_E_INVALID;
    const DirectoryMap& dirs = archive->reader.dirs();
    // The index is checked as 64 bits against the count before the narrowing cast to int32.
    if (index >= dirs.size())
        return ZAS_E_INDEX;
    const DirEntry& directory = dirs.at(static_cast<std::int32_t>(index));
    *stat = zas_dir_stat{};
    stat->index = index;
    stat->name = directory.name.c_str();
    stat->date = api::publicDate(directory.date);
    stat->has_date = api::millisecondsFromDate(directory.date, stat->mtime_ms) ? 1 : 0;
    // A directory is checked as a path with an empty file name.
    stat->unsafe =
        isSafeStoredPath(directory.name, {}, kSystemNameRules) && !isStoredPathTooLong(directory.name, {}) ? 0 : 1;
    return ZAS_OK;
}

int zas_name_locate(const zas_archive* archive, const char* name, unsigned flags, uint64_t* index) {
    // NOCASE is the only flag accepted; any other bit is rejected.
    if (archive == nullptr || name == nullptr || index == nullptr || (flags & ~ZAS_FL_NOCASE) != 0)
        return ZAS_E_INVALID;
    return api::guarded([&]() -> int {
        // Builds the sorted look-up once across threads; if the build throws, call_once leaves the
        // flag unset and a later call tries again.
        std::call_once(archive->lookupBuilt, [&] { buildLookup(*archive); });
        const auto& lookup = archive->lookup;
        const auto equalRun = [&](std::string_view wanted) {
            // The range holds indexes but the value sought is a string, so text maps either side
            // of the comparison to its path.
            return std::equal_range(lookup.begin(), lookup.end(), wanted, [&](const auto& one, const auto& other) {
                const auto text = [&](const auto& item) -> std::string_view {
                    if constexpr (std::is_same_v<std::decay_t<decltype(item)>, std::string_view>)
                        return item;
                    else
                        return archive->paths[item];
                };
                return compareFolded(text(one), text(other)) < 0;
            });
        };
        // The entries are in index order within an equal run: the last one
        // of exactly this spelling wins.
        const auto lastExact = [&](std::string_view wanted, auto first, auto last) -> bool {
            // Walking backward from the run's end finds the highest index with this exact
            // spelling: two "\ok\twice.txt" entries give the later one, and "\ok\Twice.txt",
            // though folded equal, is skipped.
            for (auto at = last; at != first;) {
                --at;
                if (archive->paths[*at] == wanted) {
                    *index = *at;
                    return true;
                }
            }
            return false;
        };
        // A path exactly as zas_stat_index reports it finds its entry, even
        // one no name of the usual form reaches: a directory without its
        // leading backslash, or none at all, an empty component, a name
        // holding '/' or ending where a directory would.
        const std::string_view given(name);
        // The raw spelling is tried first, so "lost.txt" reaches an entry that has no directory.
        if (const auto [first, last] = equalRun(given); lastExact(given, first, last))
            return ZAS_OK;
        zs directory;
        zs file;
        // Then the usual form: "ok/fine.txt" becomes "\ok\fine.txt"; a name that is empty or ends
        // in a separator is not found.
        if (!api::splitName(name, directory, file))
            return ZAS_E_NOT_FOUND;
        const zs wanted = directory + file;
        const auto [first, last] = equalRun(wanted);
        if (lastExact(wanted, first, last))
            return ZAS_OK;
        // Without case: the last one of the run.
        if ((flags & ZAS_FL_NOCASE) != 0 && first != last) {
            *index = *(last - 1);
            return ZAS_OK;
        }
        return ZAS_E_NOT_FOUND;
    });
}

int zas_read_index(const zas_archive* archive, uint64_t index, void* buffer, size_t capacity, size_t* got) {
    // got stays 0 on every failure; on success it is set to the entry's size.
    if (got != nullptr)
        *got = 0;
    if (archive == nullptr || (buffer == nullptr && capacity != 0))
        return ZAS_E_INVALID;
    if (!validIndex(archive, index))
        return ZAS_E_INDEX;
    const std::uint32_t size = archive->reader.files()[static_cast<std::size_t>(index)].size;
    // A damaged entry is told apart from a buffer too small for it: the
    // caller may not have allocated what its size claims.
    if (capacity < size)
        return entryCanBeSound(archive->reader, static_cast<std::size_t>(index)) ? ZAS_E_INVALID
                                                                                  : ZAS_E_ENTRY_DAMAGED;
    return api::guarded([&]() -> int {
        const int status = readEntry(*archive, static_cast<std::size_t>(index), static_cast<unsigned char*>(buffer));
        if (status == ZAS_OK && got != nullptr)
            *got = size;
        return status;
    });
}

int zas_test_index(const zas_archive* archive, uint64_t index) {
    if (archive == nullptr)
        return ZAS_E_INVALID;
    if (!validIndex(archive, index))
        return ZAS_E_INDEX;
    // Tests by decoding into nowhere; a stored entry passes once entryCanBeSound accepts it.
    return api::guarded([&]() -> int { return readEntry(*archive, static_cast<std::size_t>(index), nullptr); });
}

int zas_fopen_index(const zas_archive* archive, uint64_t index, zas_file** file) {
    if (file != nullptr)
        *file = nullptr;
    if (archive == nullptr || file == nullptr)
        return ZAS_E_INVALID;
    if (!validIndex(archive, index))
        return ZAS_E_INDEX;
    return api::guarded([&]() -> int {
        SeekOptions options;
        // The seek settings come from the handle as they stand at this call.
        options.interval = static_cast<std::uint64_t>(archive->seekInterval);
        options.memory = static_cast<std::uint64_t>(archive->seekMemory);
        *file = new zas_file(*archive, static_cast<std::size_t>(index), options);
        // The hold is added only after the stream has been built, so a throw leaves the count
        // unchanged; relaxed ordering is enough because the caller already holds the archive.
        archive->holds.fetch_add(1, std::memory_order_relaxed);
        return ZAS_OK;
    });
}

int zas_fread(zas_file* file, void* buffer, size_t capacity, size_t* got) {
    if (got != nullptr)
        *got = 0;
    // Unlike zas_read_index, got is required here.
    if (file == nullptr || got == nullptr || (buffer == nullptr && capacity != 0))
        return ZAS_E_INVALID;
    return api::guarded(
        [&]() -> int { return file->stream.read(static_cast<unsigned char*>(buffer), capacity, *got); });
}

int zas_fseek(zas_file* file, int64_t offset, int whence) {
    if (file == nullptr)
        return ZAS_E_INVALID;
    std::int64_t base = 0;
    switch (whence) {
    case ZAS_SEEK_SET: base = 0; break;
    case ZAS_SEEK_CUR: base = static_cast<std::int64_t>(file->stream.position()); break;
    case ZAS_SEEK_END: base = static_cast<std::int64_t>(file->stream.size()); break;
    default: return ZAS_E_INVALID;
    }
    // Rejects targets below zero or past INT64_MAX: base 10 with offset -11 is invalid, while a
    // target past the entry's end is left for the stream's seek to handle.
    if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset))
        return ZAS_E_INVALID;
    return api::guarded([&]() -> int {
        file->stream.seek(static_cast<std::uint64_t>(base + offset));
        return ZAS_OK;
    });
}

int zas_ftell(const zas_file* file, uint64_t* position) {
    if (file == nullptr || position == nullptr)
        return ZAS_E_INVALID;
    *position = file->stream.position();
    return ZAS_OK;
}

int zas_fclose(zas_file* file) {
    if (file == nullptr)
        return ZAS_OK;
    // The address is saved before the delete, and the hold is released only after the stream,
    // which reads through the archive's reader, is gone.
    const zas_archive* archive = &file->archive;
    delete file;
    api::releaseArchive(archive);
    return ZAS_OK;
}

int zas_set_option(zas_archive* archive, int option, int64_t value) {
    if (archive == nullptr)
        return ZAS_E_INVALID;
    // The interval must be at least 4096, memory not negative and threads between 0 and 256; the
    // settings apply to streams opened and extractions started afterwards.
    switch (option) {
    case ZAS_OPT_SEEK_INTERVAL:
        if (value < 4096)
            return ZAS_E_INVALID;
        archive->seekInterval = value;
        return ZAS_OK;
    case ZAS_OPT_SEEK_MEMORY:
        if (value < 0)
            return ZAS_E_INVALID;
        archive->seekMemory = value;
        return ZAS_OK;
    case ZAS_OPT_THREADS:
        if (value < 0 || value > 256)
            return ZAS_E_INVALID;
        archive->threads = static_cast<unsigned>(value);
        return ZAS_OK;
    default: return ZAS_E_INVALID;
    }
}

int zas_set_event_callback(zas_archive* archive, zas_event_fn callback, void* user) {
    if (archive == nullptr)
        return ZAS_E_INVALID;
    archive->reporter.setCallback(callback, user);
    return ZAS_OK;
}

int zas_extract_all(zas_archive* archive, const char* destination, zas_extract_counts* counts) {
    // Counts are zeroed first, so a rejected handle reports 0 extracted and 0 failed.
    if (counts != nullptr)
        *counts = zas_extract_counts{};
    if (archive == nullptr)
        return ZAS_E_INVALID;
    return api::guarded([&]() -> int {
        // Each call decodes with a codec of its own rather than one from the handle's pool.
        LzssContext codec;
        ExtractionCounts done;
        const int status = extractAll(archive->reader, api::enginePath(destination), codec, archive->reporter, done,
                                      workerThreadsFor(archive->threads));
        if (counts != nullptr) {
            counts->extracted = static_cast<std::uint64_t>(done.extracted);
            counts->failed = static_cast<std::uint64_t>(done.failed);
        }
        // An error status from extractAll is returned as it is; otherwise any failed entry makes
        // the result incomplete, with the counts already filled in.
        if (status != ZAS_OK)
            return status;
        return done.failed == 0 ? ZAS_OK : ZAS_E_INCOMPLETE;
    });
}

int zas_extract_index(zas_archive* archive, uint64_t index, const char* destination) {
    if (archive == nullptr)
        return ZAS_E_INVALID;
    if (!validIndex(archive, index))
        return ZAS_E_INDEX;
    return api::guarded([&]() -> int {
        LzssContext codec;
        // extractOne answers only yes or no, so every failure of the single entry is reported as
        // incomplete.
        return extractOne(archive->reader, static_cast<std::size_t>(index), api::enginePath(destination), codec,
                          archive->reporter)
                   ? ZAS_OK
                   : ZAS_E_INCOMPLETE;
    });
}

} // extern "C"
