// The writing half of the C API.
#include "api/Handles.h"

#include "platform/Platform.h"
#include "read/EntryStream.h"

#include <cstring>
#include <limits>

namespace {

// An entry of an archive decoded, as the writer codes or stores it again.
class StreamedEntry final : public DecodedEntry {
public:
    // The entry is decoded through an EntryStream over the reader at this index, so a copy whose
    // stored bytes cannot be taken as they are can still be written from its plain contents.
    StreamedEntry(const ArchiveReader& reader, std::size_t index) : m_stream(reader, index) {}
    // Returns the count of bytes the stream gave, which may be fewer than capacity, and -1 for any
    // status other than ZAS_OK, with the stream's own code dropped.
    std::ptrdiff_t read(unsigned char* buffer, std::size_t capacity) override {
        std::size_t got = 0;
        if (m_stream.read(buffer, capacity, got) != ZAS_OK)
            return -1;
        return static_cast<std::ptrdiff_t>(got);
    }

private:
    EntryStream m_stream;
};

// The cheap checks of a copy: the table's sizes agree with the storage,
// the bytes lie within the archive, a block's header says what the table
// says.
bool copySound(const zas_archive& from, std::size_t index) {
    const ArchiveReader& reader = from.reader;
    // entryCanBeSound runs first, so the header read below only happens for an entry that passed
    // it.
    if (!entryCanBeSound(reader, index))
        return false;
    const FileEntry& file = reader.files()[index];
    // Only compressed entries start with a block header, so any other storage has nothing more to
    // compare.
    if (file.storage != kStorageCompressed)
        return true;
    unsigned char header[kBlockHeaderSize];
    // The header the table implies: the plain size, and the stored size less the header itself as
    // the length of the block that follows.
    const auto expected = lzssBlockHeader(file.size, file.storedSize - static_cast<std::uint32_t>(kBlockHeaderSize));
    // A failed read counts as unsound, the same as a byte that differs from the expected header.
    return reader.readAt(reader.offsetOf(index), header, sizeof header) &&
           std::memcmp(header, expected.data(), sizeof header) == 0;
}

// An archive that entries are copied from, held as a stream holds it.
class CopiedArchive final : public StoredEntrySource {
public:
    // Takes one hold on the archive, which the destructor gives back through api::releaseArchive,
    // so the archive outlives every entry that still reads from it.
    explicit CopiedArchive(const zas_archive& archive) : m_archive(archive) {
        archive.holds.fetch_add(1, std::memory_order_relaxed);
    }
    ~CopiedArchive() override { api::releaseArchive(&m_archive); }
    // Copying is deleted because each instance owns exactly one hold: a copy would release it
    // twice.
    CopiedArchive(const CopiedArchive&) = delete;
    CopiedArchive& operator=(const CopiedArchive&) = delete;

    bool unchanged() const override { return m_archive.reader.unchanged(); }
    // offset counts from the start of the entry's stored bytes, so the read lands at the entry's
    // offset in the archive plus offset.
    bool readStored(std::uint64_t index, std::uint64_t offset, unsigned char* buffer,
                    std::size_t count) const override {
        return m_archive.reader.readAt(m_archive.reader.offsetOf(static_cast<std::size_t>(index)) + offset, buffer,
                                       count);
    }
    // Each call makes a new StreamedEntry, so every decoding reads from the start of the entry.
    std::unique_ptr<DecodedEntry> decoded(std::uint64_t index) const override {
        return std::make_unique<StreamedEntry>(m_archive.reader, static_cast<std::size_t>(index));
    }
    // The pointer points into the archive's paths and stays valid only while the archive does.
    const char* pathOf(std::uint64_t index) const override {
        return m_archive.paths[static_cast<std::size_t>(index)].c_str();
    }
    bool sound(std::uint64_t index) const override { return copySound(m_archive, static_cast<std::size_t>(index)); }

private:
    // A reference, not an owner: the hold taken in the constructor is what keeps it alive.
    const zas_archive& m_archive;
};

// A name below the archive's root as the writer takes it: "\a\b.txt", or
// a directory's name ending in a backslash. Empty for an empty name.
zs writerPath(const char* name) {
    // If enginePath gives "a\b.txt", the result is "\a\b.txt"; a name that already starts with a
    // backslash is left alone, and an empty one stays empty.
    zs path = api::enginePath(name);
    if (!path.empty() && path.front() != '\\')
        path.insert(path.begin(), '\\');
    return path;
}

// The checks of zas_writer_add_copy, then the copy recorded. Without check
// the cheap checks wait for zas_writer_finish, which reports a damaged copy
// by its name (and a copy removed meanwhile is never checked).
int addCopy(zas_writer& writer, const zas_archive& from, std::uint64_t index, const char* name, unsigned flags,
            bool check = true) {
    const ArchiveReader& reader = from.reader;
    const auto at = static_cast<std::size_t>(index);
    const FileEntry& file = reader.files()[at];
    // The cheap checks come before the optional full test, so a damaged table is reported as
    // ZAS_E_ENTRY_DAMAGED rather than as whatever the test would return.
    if (check && !copySound(from, at))
        return ZAS_E_ENTRY_DAMAGED;
    // ZAS_COPY_VERIFY runs zas_test_index on the source entry and gives back its failure as it is.
    if ((flags & ZAS_COPY_VERIFY) != 0)
        if (const int status = zas_test_index(&from, index); status != ZAS_OK)
            return status;
    zs directory;
    zs fileName;
    // Without a name, the copy keeps its path in the source archive.
    if (!api::splitName(name != nullptr ? name : from.paths[at].c_str(), directory, fileName))
        return ZAS_E_NAME;
    // operator[] adds an empty weak_ptr the first time an archive is seen, which the lock below
    // reads as null.
    std::weak_ptr<const StoredEntrySource>& held = writer.copiedFrom[&from];
    std::shared_ptr<const StoredEntrySource> source = held.lock();
    // A single CopiedArchive is shared by every copy from one archive for as long as any of them
    // holds it, so the archive gets one hold, not one per entry. Once all of them are dropped the
    // weak_ptr expires and the next copy makes a new source.
    if (source == nullptr) {
        source = std::make_shared<CopiedArchive>(from);
        held = source;
    }
    StoredEntry entry;
    entry.source = source;
    entry.index = index;
    entry.size = file.size;
    entry.storedSize = file.storedSize;
    // Any storage value other than compressed is recorded as stored.
    entry.storage = file.storage == kStorageCompressed ? kStorageCompressed : kStorageStored;
    entry.date = file.date;
    // Tells the writer whether the cheap checks have already run for this entry.
    entry.checked = check;
    return writer.writer.addCopy(directory, fileName, std::move(entry));
}

// Adds every directory of the archive and then each file in table order. The first failure stops
// the loop and is returned, and what was added before it stays in the writer.
int addArchive(zas_writer& writer, const zas_archive& from, unsigned flags, bool check = true) {
    for (const auto& [index, directory] : from.reader.dirs())
        if (const int status = writer.writer.addDirectory(api::directoryName(directory.name.c_str()), directory.date);
            status != ZAS_OK)
            return status;
    for (std::size_t index = 0; index < from.reader.files().size(); ++index) {
        const int status = addCopy(writer, from, index, nullptr, flags, check);
        // A damaged copy is reported as an event with its source path, index and size before it
        // ends the loop.
        if (status == ZAS_E_ENTRY_DAMAGED) {
            zas_event event{};
            event.type = ZAS_EVENT_COPY_DAMAGED;
            event.path = from.paths[index].c_str();
            event.index = index;
            event.size = from.reader.files()[index].size;
            writer.writer.reporter().report(event);
        }
        if (status != ZAS_OK)
            return status;
    }
    return ZAS_OK;
}

// Any value not matched, ZAS_STORE included, means storing, so ZAS_STORE and an unknown number
// both give FileStorage::store.
FileStorage storageOf(std::int64_t value) {
    switch (value) {
    case ZAS_COMPRESS: return FileStorage::compress;
    case ZAS_COMPRESS_SMALLER: return FileStorage::smaller;
    case ZAS_STORAGE_DEFAULT: return FileStorage::byDefault;
    default: return FileStorage::store;
    }
}

} // namespace

extern "C" {

int zas_writer_open(const char* path, unsigned flags, zas_writer** writer) {
    // The out pointer is set to null first, so on every failure the caller is left holding null.
    if (writer != nullptr)
        *writer = nullptr;
    // ZAS_WRITE_EXCLUSIVE is the only flag accepted; any other bit is refused.
    if (path == nullptr || *path == '\0' || writer == nullptr || (flags & ~ZAS_WRITE_EXCLUSIVE) != 0)
        return ZAS_E_INVALID;
    return api::guarded([&]() -> int {
        auto opened = std::make_unique<zas_writer>(api::enginePath(path));
        opened->writer.options().exclusive = (flags & ZAS_WRITE_EXCLUSIVE) != 0;
        // With the exclusive flag, anything already at the path fails the open with ZAS_E_EXISTS,
        // and the unique_ptr frees the new writer on that return.
        if (opened->writer.options().exclusive && GetFileAttributesA(api::enginePath(path).c_str()) != INVALID_FILE_ATTRIBUTES)
            return ZAS_E_EXISTS;
        *writer = opened.release();
        return ZAS_OK;
    });
}

int zas_writer_open_callbacks(zas_write_at_fn write_at, zas_release_fn release, void* user, unsigned flags,
                              zas_writer** writer) {
    if (writer != nullptr)
        *writer = nullptr;
    // Bad arguments still call release, so the caller's user data is given back on every path.
    if (write_at == nullptr || writer == nullptr || flags != 0) {
        // Called once whatever happens: here, as the writer could not be made.
        if (release != nullptr)
            release(user);
        return ZAS_E_INVALID;
    }
    return api::guarded([&]() -> int {
        // The target owns release from here on, also when what follows fails.
        auto target = callbackTarget(write_at, release, user);
        *writer = new zas_writer(std::move(target));
        return ZAS_OK;
    });
}

int zas_writer_set_option(zas_writer* writer, int option, int64_t value) {
    if (writer == nullptr)
        return ZAS_E_INVALID;
    WriterOptions& options = writer->writer.options();
    // The two boolean options below accept only 0 or 1.
    const bool flag = value == 0 || value == 1;
    switch (option) {
    case ZAS_OPT_COMPRESS:
        // ZAS_STORAGE_DEFAULT is refused here, unlike in zas_writer_set_storage, so a writer-wide
        // default is always a concrete choice.
        if (value != ZAS_STORE && value != ZAS_COMPRESS && value != ZAS_COMPRESS_SMALLER)
            return ZAS_E_INVALID;
        options.storage = storageOf(value);
        return ZAS_OK;
    case ZAS_OPT_THREADS:
        // 0 to 256 is the accepted range; 257 or -1 gives ZAS_E_INVALID.
        if (value < 0 || value > 256)
            return ZAS_E_INVALID;
        options.threads = static_cast<unsigned>(value);
        return ZAS_OK;
    case ZAS_OPT_SEED:
        if (value < 0 || value > std::numeric_limits<std::uint32_t>::max())
            return ZAS_E_INVALID;
        options.seed = static_cast<unsigned>(value);
        return ZAS_OK;
    case ZAS_OPT_MOVE:
        // Move and durable are refused when the writer reports a target, and likewise a value
        // other than 0 or 1.
        if (!flag || writer->writer.hasTarget())
            return ZAS_E_INVALID;
        options.move = value != 0;
        return ZAS_OK;
    case ZAS_OPT_DURABLE:
        if (!flag || writer->writer.hasTarget())
            return ZAS_E_INVALID;
        options.durable = value != 0;
        return ZAS_OK;
    default: return ZAS_E_INVALID;
    }
}

int zas_writer_set_event_callback(zas_writer* writer, zas_event_fn callback, void* user) {
    if (writer == nullptr)
        return ZAS_E_INVALID;
    writer->writer.reporter().setCallback(callback, user);
    return ZAS_OK;
}

int zas_writer_set_filter(zas_writer* writer, zas_filter_fn filter, void* user) {
    if (writer == nullptr)
        return ZAS_E_INVALID;
    writer->writer.options().filter = filter;
    writer->writer.options().filterUser = user;
    return ZAS_OK;
}

int zas_writer_add_tree(zas_writer* writer, const char* source, unsigned flags) {
    if (writer == nullptr || source == nullptr || (flags & ~ZAS_TREE_EXCLUDE_PATH) != 0)
        return ZAS_E_INVALID;
    return api::guarded(
        [&]() -> int { return writer->writer.addTree(api::enginePath(source), (flags & ZAS_TREE_EXCLUDE_PATH) != 0); });
}

int zas_writer_add_dir(zas_writer* writer, const char* name, int64_t mtime_ms) {
    if (writer == nullptr || name == nullptr)
        return ZAS_E_INVALID;
    ArchiveDate date;
    // ZAS_NO_DATE leaves the date as ArchiveDate constructs it; any other value must convert or
    // the call fails.
    if (mtime_ms != ZAS_NO_DATE && !api::dateFromMilliseconds(mtime_ms, date))
        return ZAS_E_INVALID;
    return api::guarded([&]() -> int { return writer->writer.addDirectory(api::directoryName(name), date); });
}

int zas_writer_add_path(zas_writer* writer, const char* name, const char* source_path) {
    if (writer == nullptr || name == nullptr || source_path == nullptr)
        return ZAS_E_INVALID;
    return api::guarded([&]() -> int {
        zs directory;
        zs file;
        if (!api::splitName(name, directory, file))
            return ZAS_E_NAME;
        return writer->writer.addPath(directory, file, api::enginePath(source_path));
    });
}

int zas_writer_add_buffer(zas_writer* writer, const char* name, const void* data, size_t size, int64_t mtime_ms) {
    if (writer == nullptr || name == nullptr || (data == nullptr && size != 0))
        return ZAS_E_INVALID;
    ArchiveDate date;
    if (mtime_ms != ZAS_NO_DATE && !api::dateFromMilliseconds(mtime_ms, date))
        return ZAS_E_INVALID;
    // The limit is checked before any copy, so a buffer above 4 GiB less one byte is turned down
    // with ZAS_E_TOO_LARGE and never allocated.
    if (size > std::numeric_limits<std::uint32_t>::max())
        return ZAS_E_TOO_LARGE;
    return api::guarded([&]() -> int {
        zs directory;
        zs file;
        if (!api::splitName(name, directory, file))
            return ZAS_E_NAME;
        // The bytes are copied, so the caller may free data as soon as this returns. When size is
        // zero, memcpy is skipped because data may then be null.
        ByteBuffer bytes(size);
        if (size != 0)
            std::memcpy(bytes.data(), data, size);
        return writer->writer.addBuffer(directory, file, std::move(bytes), date);
    });
}

int zas_writer_open_update(const char* path, unsigned flags, zas_writer** writer) {
    if (writer != nullptr)
        *writer = nullptr;
    if (path == nullptr || *path == '\0' || writer == nullptr || flags != 0)
        return ZAS_E_INVALID;
    zas_archive* from = nullptr;
    // The existing archive is opened by zas_open, so any of its failures come back from here
    // unchanged.
    if (const int status = zas_open(path, 0, &from); status != ZAS_OK)
        return status;
    const int status = api::guarded([&]() -> int {
        auto opened = std::make_unique<zas_writer>(api::enginePath(path));
        // Damaged entries are reported by zas_writer_finish, where the
        // caller's callback sees their names, unless removed before.
        if (const int added = addArchive(*opened, *from, 0, false); added != ZAS_OK)
            return added;
        *writer = opened.release();
        return ZAS_OK;
    });
    // This drops only the handle from zas_open; the CopiedArchive made for the copies keeps its
    // own hold.
    zas_close(from); // the writer holds it
    return status;
}

int zas_writer_add_copy(zas_writer* writer, const zas_archive* from, uint64_t index, const char* name,
                        unsigned flags) {
    if (writer == nullptr || from == nullptr || (flags & ~ZAS_COPY_VERIFY) != 0)
        return ZAS_E_INVALID;
    // The index is checked against the table before addCopy indexes files() with it.
    if (index >= from->reader.files().size())
        return ZAS_E_INDEX;
    return api::guarded([&]() -> int { return addCopy(*writer, *from, index, name, flags); });
}

int zas_writer_add_archive(zas_writer* writer, const zas_archive* from, unsigned flags) {
    if (writer == nullptr || from == nullptr || (flags & ~ZAS_COPY_VERIFY) != 0)
        return ZAS_E_INVALID;
    return api::guarded([&]() -> int { return addArchive(*writer, *from, flags); });
}

int zas_writer_remove(zas_writer* writer, const char* name) {
    if (writer == nullptr || name == nullptr || *name == '\0')
        return ZAS_E_INVALID;
    return api::guarded([&]() -> int { return writer->writer.remove(writerPath(name)); });
}

int zas_writer_rename(zas_writer* writer, const char* old_name, const char* new_name) {
    if (writer == nullptr || old_name == nullptr || new_name == nullptr || *old_name == '\0')
        return ZAS_E_INVALID;
    // An empty new name is a naming error, not an invalid argument.
    if (*new_name == '\0')
        return ZAS_E_NAME;
    return api::guarded([&]() -> int { return writer->writer.rename(writerPath(old_name), writerPath(new_name)); });
}

int zas_writer_set_storage(zas_writer* writer, const char* name, int storage) {
    // The range test relies on ZAS_STORAGE_DEFAULT through ZAS_COMPRESS_SMALLER being numbered in
    // order; any value inside it goes through storageOf.
    if (writer == nullptr || name == nullptr || *name == '\0' || storage < ZAS_STORAGE_DEFAULT ||
        storage > ZAS_COMPRESS_SMALLER)
        return ZAS_E_INVALID;
    return api::guarded([&]() -> int { return writer->writer.setStorage(writerPath(name), storageOf(storage)); });
}

int zas_writer_counts(const zas_writer* writer, uint64_t* files, uint64_t* dirs) {
    if (writer == nullptr)
        return ZAS_E_INVALID;
    // A null output pointer means that count is not wanted.
    if (files != nullptr)
        *files = writer->writer.fileCount();
    if (dirs != nullptr)
        *dirs = writer->writer.directoryCount();
    return ZAS_OK;
}

int zas_writer_finish(zas_writer* writer) {
    if (writer == nullptr)
        return ZAS_E_INVALID;
    return api::guarded([&]() -> int { return writer->writer.finish(); });
}

int zas_writer_free(zas_writer* writer) {
    // Deleting null does nothing, so a null writer also returns ZAS_OK.
    delete writer;
    return ZAS_OK;
}

} // extern "C"
