#include "write/Writer.h"

#include "archive/Endian.h"
#include "archive/Format.h"
#include "archive/Lzss.h"
#include "archive/StoredName.h"
#include "write/ArchiveTarget.h"
#include "write/Gathering.h"
#include "write/ParallelCoding.h"
#include "write/ReadAhead.h"
#include "write/SourceFile.h"
#include "platform/Platform.h"
#include "platform/Stream.h"
#include "support/CrtRandom.h"
#include "support/Workers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

namespace {

// What gathers before it is written to the archive.
constexpr std::size_t kArchiveBufferSize = 0x40000;

ArchiveDate dateOf(const FILETIME& time) {
    SYSTEMTIME converted;
    if (!FileTimeToSystemTime(&time, &converted))
        return {}; // a time the calendar cannot show: no date recorded
    return archiveDateOf(converted);
}

// The archive while it is written: a new file beside the archive's name,
// which replaces any file of that name only when it is complete. Until then,
// and whenever the run stops early, the existing file stays as it was and the
// new one is removed.
class PendingArchive {
public:
    PendingArchive(const zs& archive, bool exclusive) : m_archive(archive), m_exclusive(exclusive) {}
    ~PendingArchive() { discard(); }
    PendingArchive(const PendingArchive&) = delete;
    PendingArchive& operator=(const PendingArchive&) = delete;

    bool create() {
        m_file = Stream(createFileBeside(m_archive.c_str(), m_path));
        // The data pass gathers what it writes itself.
        if (m_file.isOpen())
            std::setvbuf(m_file.get(), nullptr, _IONBF, 0);
        return m_file.isOpen();
    }
    std::FILE* file() const noexcept { return m_file.get(); }

    // Closes the file and gives it the archive's name. With durable, the
    // bytes are on the disk before the name changes, and the new name is on
    // the disk before this returns.
    bool commit(bool durable) {
        // In this order: the bytes written out (and, durable, on the disk)
        // and the file closed before it takes the name.
        const bool flushed = !durable || flushToDisk(m_file.get());
        // Closed before it is renamed: Windows renames no open file.
        const bool closed = m_file.close() && flushed;
        const bool committed = closed &&
                               (m_exclusive ? renameNoReplace(m_path.c_str(), m_archive.c_str())
                                            : replaceFile(m_path.c_str(), m_archive.c_str())) &&
                               (!durable || flushDirectoryOf(m_archive.c_str()));
        if (!committed)
            DeleteFileA(m_path.c_str());
        m_path.clear();
        return committed;
    }

    void discard() noexcept {
        m_file.close();
        if (!m_path.empty()) {
            DeleteFileA(m_path.c_str());
            m_path.clear();
        }
    }

private:
    const zs& m_archive;
    bool m_exclusive;
    zs m_path;
    Stream m_file;
};

// The archive's data area as it is written: output gathers in one buffer,
// so that small files go to the system in large writes, and stored files
// are read straight into it. What goes through counts towards the
// heartbeat. Before the target's position is used in any other way, flush().
class ArchiveOutput final : public LzssSink {
public:
    ArchiveOutput(ArchiveTarget& archive, Reporter& reporter)
        : m_archive(archive), m_reporter(reporter), m_buffer(kArchiveBufferSize) {}

    bool write(const unsigned char* bytes, std::size_t count) override {
        m_reporter.count(count);
        if (!flushLent() || (count > m_buffer.size() - m_used && !flush()))
            return false;
        if (count >= m_buffer.size())
            return m_archive.write(bytes, count);
        std::memcpy(m_buffer.data() + m_used, bytes, count);
        m_used += count;
        return true;
    }

    // Room for the next bytes, at least a quarter of the buffer; null when
    // what was gathered could not be written. Take what was put there with
    // commit().
    unsigned char* space(std::size_t& room) {
        if (!flushLent() || (m_buffer.size() - m_used < m_buffer.size() / 4 && !flush()))
            return nullptr;
        room = m_buffer.size() - m_used;
        return m_buffer.data() + m_used;
    }
    void commit(std::size_t count) {
        m_reporter.count(count);
        m_used += count;
    }

    // A file's bytes in the read-ahead's ring, which stay there until
    // written: they go to the archive from there, in one write with those
    // lent just before when they follow them in memory (up to
    // kReadAheadLendLimit bytes), and the ring is given back up to end once
    // they are written. Saves copying every small file into the buffer.
    bool lend(const unsigned char* bytes, std::size_t count, std::uint64_t end) {
        m_reporter.count(count);
        if (!flushBuffer())
            return false;
        if (m_lentSize != 0 && (bytes != m_lent + m_lentSize || m_lentSize + count > kReadAheadLendLimit) &&
            !flushLent())
            return false;
        if (m_lentSize == 0)
            m_lent = bytes;
        m_lentSize += count;
        m_lentEnd = end;
        return true;
    }
    // Whether bytes lent are waiting to be written.
    bool holdsLent() const noexcept { return m_lentSize != 0; }
    void setLender(ReadAhead* lender) noexcept { m_lender = lender; }

    bool flush() { return flushLent() && flushBuffer(); }

private:
    // Whatever else is written, the bytes lent go first: the buffer and a
    // run of lent bytes never both hold bytes.
    bool flushLent() {
        if (m_lentSize == 0)
            return true;
        const bool written = m_archive.write(m_lent, m_lentSize);
        m_lentSize = 0;
        m_lender->giveBack(m_lentEnd);
        return written;
    }
    bool flushBuffer() {
        const bool written = m_used == 0 || m_archive.write(m_buffer.data(), m_used);
        m_used = 0;
        return written;
    }

    ArchiveTarget& m_archive;
    Reporter& m_reporter;
    ByteBuffer m_buffer;
    std::size_t m_used = 0;
    ReadAhead* m_lender = nullptr;
    const unsigned char* m_lent = nullptr;
    std::size_t m_lentSize = 0;
    std::uint64_t m_lentEnd = 0;
};

// A file recorded from memory, as the coder's input.
class BufferSource final : public LzssSource {
public:
    explicit BufferSource(const ByteBuffer& bytes) : m_next(bytes.data()), m_left(bytes.size()) {}
    std::ptrdiff_t read(unsigned char* buffer, std::size_t capacity) override {
        const std::size_t count = std::min(capacity, m_left);
        std::memcpy(buffer, m_next, count);
        m_next += count;
        m_left -= count;
        return static_cast<std::ptrdiff_t>(count);
    }

private:
    const unsigned char* m_next;
    std::size_t m_left;
};

int leftOutReason(ReadOutcome outcome) {
    switch (outcome) {
    case ReadOutcome::cannotOpen: return ZAS_REASON_CANNOT_OPEN;
    case ReadOutcome::cannotRead: return ZAS_REASON_CANNOT_READ;
    case ReadOutcome::changedSize: return ZAS_REASON_CHANGED_SIZE;
    case ReadOutcome::read: break;
    }
    return 0;
}

// A file to be written: its entry as it will stand in the file table, and
// where its bytes come from.
struct PlannedFile {
    FileEntry entry;
    zs source;                      // the path it is read from; empty for one from memory or a copy
    std::size_t buffer = 0;         // from memory: its bytes in Plan::buffers
    StoredEntry copy;               // a copy: where its stored bytes are (copy.source set)
    FileStorage storage = FileStorage::byDefault;
    bool storageChosen = false;     // a copy keeps its own storage unless told otherwise
    bool dropped = false;           // replaced or removed: not written
    // Decided when finishing: coded into a block now (else written as it is
    // stored, or as it is for a copy kept), and then stored instead unless
    // the block is smaller.
    bool code = false;
    bool smaller = false;
    FileIdentity identity;          // the file as it was read, for move mode
    bool stored = false;            // written whole into the archive

    bool isCopy() const noexcept { return copy.source != nullptr; }
    bool fromMemory() const noexcept { return source.empty() && !isCopy(); }
    // A copy written as its archive stores it.
    bool keepsCopy() const noexcept { return isCopy() && !code && entry.storage == copy.storage; }
};

// A path with A-Z folded to a-z, as the archive orders and matches names.
zs foldedPath(const zs& path) {
    zs folded = path;
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

bool startsWith(const zs& text, const zs& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A directory a gathered tree holds: move mode removes it, deepest first.
struct TreeDirectory {
    zs walked;  // its path as the walk spelled it: the order of removal
    zs removal; // the path that is removed
};

} // namespace

struct ArchiveWriter::Plan {
    zmap<zs, std::uint32_t> directoryIndex; // stored name -> index, of the directories not dropped
    // Folded stored name -> the first spelling of it in directoryIndex's
    // order, built when spelledAsRecorded() first needs it after a change
    // other than a new directory.
    mutable zmap<zs, zs> spellings;
    mutable bool spellingsStale = true;
    zvector<DirEntry> directories;          // in index order
    zvector<char> directoryDropped;         // by index: removed
    zvector<PlannedFile> files;             // in the order recorded
    // Folded path -> the files not dropped, in order. A gathered tree leaves
    // it to be built when it is next needed.
    zmap<zs, zvector<std::size_t>> fileLookup;
    bool lookupStale = false;
    zvector<ByteBuffer> buffers;
    zvector<TreeDirectory> treeDirectories;
    // Whether the entries stand as one tree's walk recorded them into an
    // empty writer: already in the order of writing, with nothing dropped.
    bool walkOrder = true;

    zs pathOf(const PlannedFile& file) const { return directories[file.entry.dirIndex].name + file.entry.name; }

    // The files not dropped whose path, folded, is key.
    const zvector<std::size_t>* filesAt(const zs& key) {
        if (lookupStale)
            rebuildLookup();
        const auto found = fileLookup.find(key);
        return found == fileLookup.end() || found->second.empty() ? nullptr : &found->second;
    }

    void dropFile(std::size_t index) {
        PlannedFile& file = files[index];
        file.dropped = true;
        if (file.fromMemory())
            buffers[file.buffer] = ByteBuffer();
        file.copy.source.reset();
    }

    // Drops every file at this folded path; how many.
    std::size_t dropFilesAt(const zs& key) {
        if (lookupStale)
            rebuildLookup();
        const auto found = fileLookup.find(key);
        if (found == fileLookup.end())
            return 0;
        const std::size_t count = found->second.size();
        for (const std::size_t index : found->second)
            dropFile(index);
        fileLookup.erase(found);
        return count;
    }

    // Drops what was dropped, and puts the files in the order of their paths
    // and the directories in the order of their names, both as a gathered
    // tree's walk orders them, so that any way of adding entries gives the
    // archive packing a tree gives.
    void orderForWriting() {
        if (walkOrder)
            return;
        zvector<std::uint32_t> directoryOrder;
        for (std::uint32_t i = 0; i < directories.size(); ++i)
            if (directoryDropped[i] == 0)
                directoryOrder.push_back(i);
        std::stable_sort(directoryOrder.begin(), directoryOrder.end(), [&](std::uint32_t one, std::uint32_t other) {
            return compareSourcePaths(directories[one].name.c_str(), directories[other].name.c_str()) < 0;
        });
        // The files' paths are taken while their directories stand where
        // their indexes say.
        zvector<std::pair<zs, std::size_t>> paths;
        for (std::size_t i = 0; i < files.size(); ++i)
            if (!files[i].dropped)
                paths.emplace_back(pathOf(files[i]), i);
        std::stable_sort(paths.begin(), paths.end(), [](const auto& one, const auto& other) {
            return compareSourcePaths(one.first.c_str(), other.first.c_str()) < 0;
        });
        zvector<std::uint32_t> newIndex(directories.size(), 0);
        zvector<DirEntry> ordered;
        ordered.reserve(directoryOrder.size());
        for (const std::uint32_t index : directoryOrder) {
            newIndex[index] = static_cast<std::uint32_t>(ordered.size());
            ordered.push_back(std::move(directories[index]));
            ordered.back().index = newIndex[index];
        }

        zvector<PlannedFile> orderedFiles;
        orderedFiles.reserve(paths.size());
        for (const auto& path : paths) {
            orderedFiles.push_back(std::move(files[path.second]));
            orderedFiles.back().entry.dirIndex = newIndex[orderedFiles.back().entry.dirIndex];
        }

        directories = std::move(ordered);
        directoryDropped.assign(directories.size(), 0);
        directoryIndex.clear();
        for (const DirEntry& directory : directories)
            directoryIndex.emplace(directory.name, directory.index);
        spellingsStale = true;
        files = std::move(orderedFiles);
        fileLookup.clear();
        lookupStale = true;
    }

    void rebuildLookup() {
        fileLookup.clear();
        lookupStale = false;
        for (std::size_t i = 0; i < files.size(); ++i)
            if (!files[i].dropped)
                fileLookup[foldedPath(pathOf(files[i]))].push_back(i);
    }

    // The directories not dropped whose folded name begins with prefix.
    zvector<std::uint32_t> directoriesBelow(const zs& prefix) const {
        zvector<std::uint32_t> found;
        for (std::uint32_t i = 0; i < directories.size(); ++i)
            if (directoryDropped[i] == 0 && startsWith(foldedPath(directories[i].name), prefix))
                found.push_back(i);
        return found;
    }

    // The directory with this stored name, entered (with date) when it is
    // new; an existing one takes date when date records one.
    std::uint32_t enterDirectory(const zs& name, const ArchiveDate& date) {
        const auto found = directoryIndex.find(name);
        if (found != directoryIndex.end()) {
            if (date.year != 0)
                directories[found->second].date = date;
            return found->second;
        }
        DirEntry entry;
        entry.name = name;
        entry.date = date;
        entry.index = static_cast<std::uint32_t>(directories.size());
        directories.push_back(std::move(entry));
        directoryDropped.push_back(0);
        directoryIndex.emplace(name, directories.back().index);
        if (!spellingsStale)
            noteSpelling(name);
        return directories.back().index;
    }

    void noteSpelling(const zs& name) const {
        const auto [at, added] = spellings.emplace(foldedPath(name), name);
        if (!added && name < at->second)
            at->second = name;
    }

    // A directory's stored name with each level that is not recorded in
    // that spelling but is in another (letter case folded) spelled as
    // recorded: "\DATA\new\" with "\data\" recorded gives "\data\new\", so
    // that a file added under another spelling joins the directory it
    // names rather than make a twin of it.
    zs spelledAsRecorded(const zs& name) const {
        if (directoryIndex.find(name) != directoryIndex.end())
            return name;
        zs spelled = name;
        for (std::size_t at = name.find('\\', 1); at != zs::npos; at = name.find('\\', at + 1)) {
            const zs level(spelled, 0, at + 1);
            if (directoryIndex.find(level) != directoryIndex.end())
                continue;
            if (spellingsStale) {
                spellings.clear();
                for (const auto& [recorded, index] : directoryIndex)
                    noteSpelling(recorded);
                spellingsStale = false;
            }
            if (const auto found = spellings.find(foldedPath(level)); found != spellings.end())
                spelled.replace(0, at + 1, found->second);
        }
        return spelled;
    }

    // The directory with this stored name, and every level above it,
    // entered without a date where they are missing: the levels first.
    std::uint32_t enterDirectoryLevels(const zs& name, const ArchiveDate& date) {
        if (directoryIndex.find(name) == directoryIndex.end())
            for (std::size_t at = name.find('\\', 1); at != zs::npos && at + 1 < name.size();
                 at = name.find('\\', at + 1))
                enterDirectory(zs(name, 0, at + 1), ArchiveDate{});
        return enterDirectory(name, date);
    }

    // Records a file; with replace, in place of those recorded at its path.
    void addFile(FileEntry entry, zs source, std::size_t buffer, bool replace = false, StoredEntry copy = {}) {
        PlannedFile file;
        file.entry = std::move(entry);
        file.source = std::move(source);
        file.buffer = buffer;
        file.copy = std::move(copy);
        if (replace || !lookupStale) {
            zs key = foldedPath(pathOf(file));
            if (replace)
                dropFilesAt(key);
            fileLookup[std::move(key)].push_back(files.size());
        }
        files.push_back(std::move(file));
    }
};

namespace {

// Names a copied entry whose bytes cannot be had as its archive records
// them.
void reportCopyDamaged(Reporter& reporter, const StoredEntry& copy) {
    zas_event event{};
    event.type = ZAS_EVENT_COPY_DAMAGED;
    event.path = copy.source->pathOf(copy.index);
    event.index = copy.index;
    event.size = copy.size;
    reporter.report(event);
}

// The data pass: every file's stored bytes, in table order, from the
// archive's current position on, each file streamed through a fixed buffer
// or the block coder, so that memory does not depend on any file's size. A
// file that cannot be read as recorded is left out: the bytes already
// written for it are taken back (the data area only grows, so cutting it
// back to where the file began is enough), and the coder's carried state is
// what it was before the file.
class DataPass {
public:
    DataPass(ArchiveTarget& archive, std::uint64_t dataStart, const zvector<ByteBuffer>& buffers, Reporter& reporter)
        : m_archive(archive), m_dataStart(dataStart), m_buffers(buffers), m_reporter(reporter),
          m_sink(archive, reporter) {}

    // Writes out what is gathered; after run().
    bool flush() { return m_sink.flush(); }

    // Has the compressed files coded on `threads` threads ahead of the
    // writer, which takes their blocks in table order.
    void codeAhead(const zvector<PlannedFile>& files, unsigned threads) {
        zvector<CodingPipeline::Source> coded;
        for (const PlannedFile& file : files)
            if (file.code && !file.source.empty())
                coded.push_back({&file.source, file.entry.size});
        m_pipeline = std::make_unique<CodingPipeline>(std::move(coded), m_codec.carriedState(), threads);
    }

    // Has the stored files read on `threads` threads ahead of the writer,
    // where there are enough small ones for that to pay; with identify,
    // each with its identity taken.
    void readAhead(const zvector<PlannedFile>& files, unsigned threads, bool identify) {
        zvector<ReadAhead::Source> read;
        std::size_t small = 0;
        for (const PlannedFile& file : files) {
            if (takesReadAhead(file)) {
                read.push_back({&file.source, file.entry.size});
                small += file.entry.size <= kReadAheadFileLimit ? 1 : 0;
            }
        }
        if (small >= kReadAheadMinFiles) {
            m_readAhead = std::make_unique<ReadAhead>(std::move(read), threads, identify);
            m_sink.setLender(m_readAhead.get());
        }
    }

    std::uint64_t dataSize() const noexcept { return m_dataSize; }
    // Why run() failed: ZAS_E_WRITE, or ZAS_E_ENTRY_DAMAGED for a copy.
    int failure() const noexcept { return m_failure; }

    // False when the archive could not be written.
    bool run(zvector<PlannedFile>& files, std::uint64_t totalBytes) {
        std::uint64_t doneBytes = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            PlannedFile& file = files[i];
            zas_event event{};
            event.type = ZAS_EVENT_WRITE_FILE;
            event.path = file.source.empty() ? file.entry.name.c_str() : file.source.c_str();
            event.index = i;
            event.size = file.entry.size;
            event.done = doneBytes;
            event.total = totalBytes;
            m_reporter.report(event);
            doneBytes += file.entry.size;

            ReadOutcome outcome = ReadOutcome::read;
            if (!writeFile(file, outcome))
                return false;
            if (outcome != ReadOutcome::read) {
                m_reporter.report(ZAS_EVENT_SOURCE_LEFT_OUT, leftOutReason(outcome), file.source.c_str());
                continue;
            }
            m_dataSize += file.entry.storedSize;
            file.stored = true;
        }
        return true;
    }

private:
    bool writeFile(PlannedFile& file, ReadOutcome& outcome) {
        FileEntry& entry = file.entry;
        if (file.keepsCopy())
            return copyEntry(file);
        if (!file.code)
            return writeWhole(file, outcome);
        if (file.source.empty()) {
            // From memory, or a copy coded again, on this thread.
            std::unique_ptr<DecodedEntry> decoded;
            std::optional<BufferSource> bytes;
            LzssSource* source = nullptr;
            if (file.isCopy()) {
                decoded = file.copy.source->decoded(file.copy.index);
                source = decoded.get();
            } else {
                source = &bytes.emplace(m_buffers[file.buffer]);
            }
            const LzssEncodeResult result = encodeBlock(m_codec, *source, entry.size, m_sink);
            if (file.isCopy() && (result.status == LzssEncodeStatus::sourceFailed ||
                                  result.status == LzssEncodeStatus::sourceShort))
                return damaged(file);
            if (result.status != LzssEncodeStatus::coded)
                return false;
            return finishBlock(file, result, outcome);
        }

        // m_codec holds the true carried state, whoever codes the file.
        const CodedFile coded = m_pipeline != nullptr ? m_pipeline->take(m_codec, m_sink)
                                                      : codeFile(m_codec, file.source, entry.size, m_sink);
        if (coded.sinkFailed)
            return false;
        outcome = coded.outcome;
        if (outcome != ReadOutcome::read)
            return outcome == ReadOutcome::cannotOpen || takeBack();
        file.identity = coded.identity;
        return finishBlock(file, coded.result, outcome);
    }

    // The file's bytes as they are, stored so.
    bool writeWhole(PlannedFile& file, ReadOutcome& outcome) {
        FileEntry& entry = file.entry;
        entry.storage = kStorageStored;
        entry.storedSize = entry.size;
        if (file.fromMemory()) {
            const ByteBuffer& bytes = m_buffers[file.buffer];
            return bytes.size() == 0 || m_sink.write(bytes.data(), bytes.size());
        }
        if (file.isCopy())
            return file.copy.storage == kStorageStored ? copyEntry(file) : copyDecoded(file);
        if (m_readAhead != nullptr && takesReadAhead(file)) {
            ReadAhead::Taken taken = m_readAhead->take(m_sink.holdsLent());
            if (!taken.byWriter) {
                outcome = taken.outcome;
                file.identity = taken.identity;
                // Bytes are held only across files taken with their bytes.
                if (outcome != ReadOutcome::read)
                    return m_sink.flush();
                return entry.size == 0 || m_sink.lend(taken.bytes, entry.size, taken.end);
            }
        }
        SourceFile source(file.source, entry.size, relief());
        if (!source.isOpen()) {
            outcome = ReadOutcome::cannotOpen;
            return true;
        }
        file.identity = source.identity();
        return copyStored(source, outcome);
    }

    // A copy's stored bytes, in large reads straight into the output.
    bool copyEntry(PlannedFile& file) {
        const StoredEntry& copy = file.copy;
        for (std::uint64_t done = 0; done < copy.storedSize;) {
            std::size_t room = 0;
            unsigned char* space = m_sink.space(room);
            if (space == nullptr)
                return false;
            const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(room, copy.storedSize - done));
            if (!copy.source->readStored(copy.index, done, space, count))
                return damaged(file);
            m_sink.commit(count);
            done += count;
        }
        return true;
    }

    // A compressed copy's bytes decoded, to be stored as they are.
    bool copyDecoded(PlannedFile& file) {
        const std::unique_ptr<DecodedEntry> decoded = file.copy.source->decoded(file.copy.index);
        std::uint64_t done = 0;
        for (;;) {
            std::size_t room = 0;
            unsigned char* space = m_sink.space(room);
            if (space == nullptr)
                return false;
            const std::ptrdiff_t got = decoded->read(space, room);
            if (got < 0)
                return damaged(file);
            if (got == 0)
                break;
            m_sink.commit(static_cast<std::size_t>(got));
            done += static_cast<std::uint64_t>(got);
        }
        return done == file.entry.size || damaged(file);
    }

    // A copy whose bytes cannot be had as its archive records them: the
    // archive is not written.
    bool damaged(const PlannedFile& file) {
        m_failure = ZAS_E_ENTRY_DAMAGED;
        reportCopyDamaged(m_reporter, file.copy);
        return false;
    }

    static bool takesReadAhead(const PlannedFile& file) {
        return !file.source.empty() && !file.code;
    }

    // Who holds descriptors the writer may need.
    OpenRelief* relief() const noexcept {
        return m_pipeline != nullptr ? static_cast<OpenRelief*>(m_pipeline.get()) : m_readAhead.get();
    }

    // Records the block just written, whose header may still lack its
    // packed size.
    bool finishBlock(PlannedFile& file, const LzssEncodeResult& result, ReadOutcome& outcome) {
        FileEntry& entry = file.entry;
        // A block of a file near 4 GiB that does not shrink outgrows the
        // 32-bit stored size, and a file to be coded only where that makes
        // it smaller may not shrink: such a file goes in as it is, and the
        // coder's state stays as the coding left it, whatever the number of
        // threads.
        if (result.blockLength() > std::numeric_limits<std::uint32_t>::max() ||
            (file.smaller && result.blockLength() >= entry.size)) {
            if (!takeBack())
                return false;
            return writeWhole(file, outcome);
        }
        entry.storedSize = static_cast<std::uint32_t>(result.blockLength());
        return result.headerComplete || patchPackedSize(result.packedSize, entry.storedSize);
    }

    bool copyStored(SourceFile& source, ReadOutcome& outcome) {
        for (;;) {
            std::size_t room = 0;
            unsigned char* space = m_sink.space(room);
            if (space == nullptr)
                return false;
            const std::ptrdiff_t got = source.read(space, room);
            if (got <= 0)
                break;
            m_sink.commit(static_cast<std::size_t>(got));
        }
        outcome = source.outcome();
        return outcome == ReadOutcome::read || takeBack();
    }

    // Cuts the data area back to the end of the last file stored whole.
    bool takeBack() {
        const std::uint64_t end = m_dataStart + m_dataSize;
        return m_sink.flush() && m_archive.cut(end) && m_archive.seek(end);
    }

    // Fills in the packed size of the block just written: coded as a
    // stream, its size is known only at its end.
    bool patchPackedSize(std::uint64_t packedSize, std::uint32_t blockLength) {
        unsigned char field[4];
        storeLe32(field, static_cast<std::uint32_t>(packedSize));
        const std::uint64_t blockStart = m_dataStart + m_dataSize;
        return m_sink.flush() && m_archive.seek(blockStart + kPackedSizeOffset) &&
               m_archive.write(field, sizeof field) && m_archive.seek(blockStart + blockLength);
    }

    ArchiveTarget& m_archive;
    std::uint64_t m_dataStart;
    const zvector<ByteBuffer>& m_buffers;
    Reporter& m_reporter;
    std::uint64_t m_dataSize = 0;
    int m_failure = ZAS_E_WRITE;
    ArchiveOutput m_sink;
    LzssContext m_codec;
    std::unique_ptr<CodingPipeline> m_pipeline;
    std::unique_ptr<ReadAhead> m_readAhead;
};

// How a file is written, for the storage asked for: a copy stays as it is
// stored where that is what is asked for (or nothing was); anything else is
// written as it is, or coded now.
void decideStorage(PlannedFile& file, FileStorage wanted) {
    FileEntry& entry = file.entry;
    if (file.isCopy()) {
        const StoredEntry& copy = file.copy;
        const bool compressed = copy.storage == kStorageCompressed;
        bool keep = !file.storageChosen;
        switch (wanted) {
        case FileStorage::store: keep = keep || !compressed; break;
        case FileStorage::compress: keep = keep || compressed || copy.size == 0; break;
        case FileStorage::smaller:
            keep = keep || (compressed ? copy.storedSize < copy.size : copy.size == 0);
            break;
        case FileStorage::byDefault: break;
        }
        if (keep) {
            file.code = false;
            entry.storage = copy.storage;
            entry.storedSize = copy.storedSize;
            return;
        }
    }
    file.code = wanted != FileStorage::store && entry.size > 0;
    file.smaller = wanted == FileStorage::smaller;
    entry.storage = file.code ? kStorageCompressed : kStorageStored;
    entry.storedSize = entry.size;
}

// Move mode, once the archive is in place: delete the files stored whole
// that are still as they were read, then remove the gathered directories,
// deepest first.
void removeSources(const zvector<PlannedFile>& files, zvector<TreeDirectory>& directories, const zs& archive,
                   Reporter& reporter) {
    for (const PlannedFile& file : files) {
        if (!file.stored || file.source.empty())
            continue;
        const char* path = file.source.c_str();
        // An older archive of the same name inside the tree was packed like
        // any file; it is now the new archive.
        if (isSameFile(path, archive.c_str())) {
            reporter.report(ZAS_EVENT_SOURCE_KEPT, ZAS_REASON_IS_ARCHIVE, path);
            continue;
        }
        // A file written to after it was read holds what the archive does
        // not: it stays. What remains between this check and the deletion is
        // one system call.
        FileIdentity now;
        if (!identifyPath(path, now) || !(now == file.identity)) {
            reporter.report(ZAS_EVENT_SOURCE_KEPT, ZAS_REASON_CHANGED, path);
            continue;
        }
        if (!DeleteFileA(path))
            reporter.report(ZAS_EVENT_REMOVE_FAILED, ZAS_REASON_FILE, path);
    }

    std::sort(directories.begin(), directories.end(),
              [](const TreeDirectory& one, const TreeDirectory& other) { return other.walked < one.walked; });
    for (const TreeDirectory& directory : directories)
        if (!RemoveDirectoryA(directory.removal.c_str()))
            reporter.report(ZAS_EVENT_REMOVE_FAILED, ZAS_REASON_DIRECTORY, directory.removal.c_str());
}

// The stored files' entries, in order.
zvector<FileEntry> storedEntries(const zvector<PlannedFile>& files) {
    zvector<FileEntry> kept;
    kept.reserve(files.size());
    for (const PlannedFile& file : files)
        if (file.stored)
            kept.push_back(file.entry);
    return kept;
}

} // namespace

ArchiveWriter::ArchiveWriter(zs archive) : m_archive(std::move(archive)), m_plan(std::make_unique<Plan>()) {}

ArchiveWriter::ArchiveWriter(std::unique_ptr<ArchiveTarget> target)
    : m_plan(std::make_unique<Plan>()), m_target(std::move(target)) {}

ArchiveWriter::~ArchiveWriter() = default;

std::size_t ArchiveWriter::fileCount() const noexcept {
    return static_cast<std::size_t>(std::count_if(m_plan->files.begin(), m_plan->files.end(),
                                                  [](const PlannedFile& file) { return !file.dropped; }));
}

std::size_t ArchiveWriter::directoryCount() const noexcept {
    return static_cast<std::size_t>(std::count(m_plan->directoryDropped.begin(), m_plan->directoryDropped.end(), 0));
}

int ArchiveWriter::addTree(const zs& source, bool excludePath) {
    if (m_finished)
        return ZAS_E_STATE;
    if (source.empty())
        // The walk would take the current directory, whose entry would fall
        // under the top entry's empty key and leave the tables inconsistent.
        return ZAS_E_INVALID;
    if (!excludePath && !isSafeRelativePath(source, kSystemNameRules))
        // Every stored name would begin with the source as typed: one with a
        // "." or ".." (or empty) component would not extract again.
        return ZAS_E_NAME;

    Plan& plan = *m_plan;
    plan.walkOrder = plan.walkOrder && plan.files.empty() && plan.directories.empty();
    if (!excludePath)
        plan.enterDirectory(zs("\\"), ArchiveDate{});

    zvector<zs> sources;
    const int status = gatherSources(source, sources, m_reporter, workerThreadsFor(m_options.threads));
    const std::size_t prefixLength = source.size() - (source.back() == '\\' ? 1 : 0);

    plan.files.reserve(plan.files.size() + sources.size());
    FILETIME time;
    zs fullPath;
    zs directoryPart;
    zs namePart;
    std::uint32_t size = 0;
    zs stored;
    // Directories the filter left out. The list is sorted with letter case
    // folded, so what lies below one follows it, among paths that differ
    // only in case: one is dropped once a path no longer begins with it,
    // case folded.
    zvector<zs> leftOut;
    zs filtered;
    const auto beginsWith = [](const zs& path, const zs& prefix, bool foldCase) {
        if (path.size() < prefix.size())
            return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            char a = path[i];
            char b = prefix[i];
            if (foldCase) {
                a = (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a;
                b = (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : b;
            }
            if (a != b)
                return false;
        }
        return true;
    };
    for (const zs& entry : sources) {
        splitSourceEntry(entry, time, fullPath, directoryPart, namePart, size);
        while (!leftOut.empty() && !beginsWith(directoryPart, leftOut.back(), true))
            leftOut.pop_back();
        if (std::any_of(leftOut.begin(), leftOut.end(),
                        [&](const zs& prefix) { return beginsWith(directoryPart, prefix, false); }))
            continue;
        if (excludePath) {
            stored.assign(directoryPart, std::min(prefixLength, directoryPart.size()));
        } else {
            stored.assign(1, '\\');
            stored += directoryPart;
        }
        if (m_options.filter != nullptr && stored != "\\" && !(excludePath && stored.empty())) {
            filtered = stored;
            filtered += namePart;
            if (m_options.filter(filtered.c_str(), namePart.empty() ? 1 : 0, m_options.filterUser) != 0) {
                if (namePart.empty())
                    leftOut.push_back(directoryPart);
                continue;
            }
        }
        if (namePart.empty()) {
            plan.enterDirectory(stored, dateOf(time));
            // The top entry stays, the source directory itself with it when
            // it is not stored.
            if (stored != "\\") {
                TreeDirectory directory;
                directory.walked = directoryPart;
                if (excludePath) {
                    directory.removal = source;
                    directory.removal += stored;
                } else {
                    directory.removal.assign(stored, 1);
                }
                plan.treeDirectories.push_back(std::move(directory));
            }
            continue;
        }
        FileEntry file;
        file.name = namePart;
        file.size = size;
        file.storedSize = size;
        file.dirIndex = plan.enterDirectory(stored, ArchiveDate{});
        file.date = dateOf(time);
        plan.files.emplace_back();
        plan.files.back().entry = std::move(file);
        plan.files.back().source = fullPath;
        plan.lookupStale = true;
    }
    return status;
}

int ArchiveWriter::addDirectory(const zs& storedName, const ArchiveDate& date) {
    if (m_finished)
        return ZAS_E_STATE;
    m_plan->walkOrder = false;
    if (!isSafeStoredPath(storedName, {}, kSystemNameRules) || isStoredPathTooLong(storedName, {}))
        return ZAS_E_NAME;
    m_plan->enterDirectoryLevels(storedName, date);
    return ZAS_OK;
}

int ArchiveWriter::addPath(const zs& directory, const zs& name, const zs& sourcePath) {
    if (m_finished)
        return ZAS_E_STATE;
    m_plan->walkOrder = false;
    if (name.empty() || !isSafeStoredPath(directory, name, kSystemNameRules) || isStoredPathTooLong(directory, name))
        return ZAS_E_NAME;
    std::uint64_t size = 0;
    std::uint64_t lastWrite = 0;
    if (!describeRegularFile(sourcePath.c_str(), size, lastWrite))
        return ZAS_E_OPEN;
    if (size > std::numeric_limits<std::uint32_t>::max())
        return ZAS_E_TOO_LARGE;
    FileEntry file;
    file.name = name;
    file.size = static_cast<std::uint32_t>(size);
    file.storedSize = file.size;
    file.dirIndex = m_plan->enterDirectoryLevels(m_plan->spelledAsRecorded(directory), ArchiveDate{});
    file.date = dateOf(makeFileTime(lastWrite));
    m_plan->addFile(std::move(file), sourcePath, 0, true);
    return ZAS_OK;
}

int ArchiveWriter::addBuffer(const zs& directory, const zs& name, ByteBuffer bytes, const ArchiveDate& date) {
    if (m_finished)
        return ZAS_E_STATE;
    m_plan->walkOrder = false;
    if (name.empty() || !isSafeStoredPath(directory, name, kSystemNameRules) || isStoredPathTooLong(directory, name))
        return ZAS_E_NAME;
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        return ZAS_E_TOO_LARGE;
    FileEntry file;
    file.name = name;
    file.size = static_cast<std::uint32_t>(bytes.size());
    file.storedSize = file.size;
    file.dirIndex = m_plan->enterDirectoryLevels(m_plan->spelledAsRecorded(directory), ArchiveDate{});
    file.date = date;
    m_plan->buffers.push_back(std::move(bytes));
    m_plan->addFile(std::move(file), zs(), m_plan->buffers.size() - 1, true);
    return ZAS_OK;
}

int ArchiveWriter::addCopy(const zs& directory, const zs& name, StoredEntry entry) {
    if (m_finished)
        return ZAS_E_STATE;
    m_plan->walkOrder = false;
    if (name.empty() || !isSafeStoredPath(directory, name, kSystemNameRules) || isStoredPathTooLong(directory, name))
        return ZAS_E_NAME;
    FileEntry file;
    file.name = name;
    file.size = entry.size;
    file.storedSize = entry.storedSize;
    file.storage = entry.storage;
    file.date = entry.date;
    file.dirIndex = m_plan->enterDirectoryLevels(m_plan->spelledAsRecorded(directory), ArchiveDate{});
    m_plan->addFile(std::move(file), zs(), 0, true, std::move(entry));
    return ZAS_OK;
}

namespace {

zs asDirectoryName(const zs& path) {
    return path.back() == '\\' ? path : path + '\\';
}

// The stored name of the directory a directory is in: "\a\" for
// "\a\b\", empty for the top.
zs parentOf(const zs& directory) {
    if (directory.size() <= 1)
        return zs();
    return zs(directory, 0, directory.rfind('\\', directory.size() - 2) + 1);
}

} // namespace

int ArchiveWriter::remove(const zs& path) {
    if (m_finished)
        return ZAS_E_STATE;
    m_plan->walkOrder = false;
    Plan& plan = *m_plan;
    if (path.back() != '\\' && plan.dropFilesAt(foldedPath(path)) != 0)
        return ZAS_OK;
    const zvector<std::uint32_t> below = plan.directoriesBelow(foldedPath(asDirectoryName(path)));
    if (below.empty())
        return ZAS_E_NOT_FOUND;
    for (const std::uint32_t index : below) {
        plan.directoryDropped[index] = 1;
        plan.directoryIndex.erase(plan.directories[index].name);
        plan.spellingsStale = true;
    }
    for (PlannedFile& file : plan.files)
        if (!file.dropped && plan.directoryDropped[file.entry.dirIndex] != 0)
            plan.dropFile(static_cast<std::size_t>(&file - plan.files.data()));
    plan.rebuildLookup();
    return ZAS_OK;
}

int ArchiveWriter::rename(const zs& oldPath, const zs& newPath) {
    if (m_finished)
        return ZAS_E_STATE;
    m_plan->walkOrder = false;
    if (oldPath == "\\" || newPath == "\\")
        return ZAS_E_INVALID;
    Plan& plan = *m_plan;
    if (oldPath.back() != '\\') {
        if (const zvector<std::size_t>* found = plan.filesAt(foldedPath(oldPath))) {
            const std::size_t index = found->back();
            if (newPath.back() == '\\')
                return ZAS_E_NAME;
            const std::size_t split = newPath.rfind('\\');
            const zs directory(newPath, 0, split + 1);
            const zs name(newPath, split + 1);
            if (!isSafeStoredPath(directory, name, kSystemNameRules) || isStoredPathTooLong(directory, name))
                return ZAS_E_NAME;
            const zs key = foldedPath(newPath);
            if (key != foldedPath(oldPath) && (plan.filesAt(key) != nullptr || !plan.directoriesBelow(key + '\\').empty()))
                return ZAS_E_EXISTS;
            PlannedFile& file = plan.files[index];
            file.entry.dirIndex = plan.enterDirectoryLevels(directory, ArchiveDate{});
            file.entry.name = name;
            plan.rebuildLookup();
            return ZAS_OK;
        }
    }
    const zs oldName = asDirectoryName(oldPath);
    const zs newName = asDirectoryName(newPath);
    const zs oldKey = foldedPath(oldName);
    const zs newKey = foldedPath(newName);
    const zvector<std::uint32_t> moved = plan.directoriesBelow(oldKey);
    if (moved.empty())
        return ZAS_E_NOT_FOUND;
    if (newKey != oldKey && startsWith(newKey, oldKey))
        return ZAS_E_INVALID; // into itself
    if (newKey != oldKey && (!plan.directoriesBelow(newKey).empty() ||
                             plan.filesAt(zs(newKey, 0, newKey.size() - 1)) != nullptr))
        return ZAS_E_EXISTS;
    // Every name below must be one that can be stored, before any changes.
    zvector<zs> renamed;
    zvector<char> inMoved(plan.directories.size(), 0);
    for (const std::uint32_t index : moved) {
        renamed.push_back(newName + zs(plan.directories[index].name, oldName.size()));
        if (!isSafeStoredPath(renamed.back(), {}, kSystemNameRules) || isStoredPathTooLong(renamed.back(), {}))
            return ZAS_E_NAME;
        inMoved[index] = 1;
    }
    for (const PlannedFile& file : plan.files) {
        if (file.dropped || inMoved[file.entry.dirIndex] == 0)
            continue;
        const std::size_t at = static_cast<std::size_t>(
            std::find(moved.begin(), moved.end(), file.entry.dirIndex) - moved.begin());
        if (isStoredPathTooLong(renamed[at], file.entry.name))
            return ZAS_E_NAME;
    }
    for (std::size_t i = 0; i < moved.size(); ++i)
        plan.directoryIndex.erase(plan.directories[moved[i]].name);
    for (std::size_t i = 0; i < moved.size(); ++i) {
        plan.directories[moved[i]].name = renamed[i];
        plan.directoryIndex[renamed[i]] = moved[i];
        plan.spellingsStale = true;
    }
    if (const zs parent = parentOf(newName); parent.size() > 1)
        plan.enterDirectoryLevels(parent, ArchiveDate{});
    plan.rebuildLookup();
    return ZAS_OK;
}

int ArchiveWriter::setStorage(const zs& path, FileStorage storage) {
    if (m_finished)
        return ZAS_E_STATE;
    const zvector<std::size_t>* found = path.back() != '\\' ? m_plan->filesAt(foldedPath(path)) : nullptr;
    if (found == nullptr)
        return ZAS_E_NOT_FOUND;
    for (const std::size_t index : *found) {
        m_plan->files[index].storage = storage;
        m_plan->files[index].storageChosen = true;
    }
    return ZAS_OK;
}

int ArchiveWriter::finish() {
    if (m_finished)
        return ZAS_E_STATE;
    m_finished = true;
    Plan& plan = *m_plan;

    CrtRandom generator(m_options.seed ? *m_options.seed : static_cast<unsigned>(std::time(nullptr)));
    ArchiveHeader header;
    header.key = static_cast<std::uint32_t>(generator.next()) * 131076u;

    plan.orderForWriting();
    std::size_t fileTableSize = 0;
    std::uint64_t totalBytes = 0;
    bool anyCoded = false;
    bool codedHere = false; // from memory or a copy: coded on this thread
    zvector<const StoredEntrySource*> copiedFrom;
    for (PlannedFile& file : plan.files) {
        decideStorage(file, file.storage == FileStorage::byDefault ? m_options.storage : file.storage);
        fileTableSize += fileEntrySize(file.entry);
        totalBytes += file.entry.size;
        anyCoded = anyCoded || file.code;
        codedHere = codedHere || (file.code && file.source.empty());
        if (file.isCopy())
            copiedFrom.push_back(file.copy.source.get());
    }
    std::sort(copiedFrom.begin(), copiedFrom.end());
    copiedFrom.erase(std::unique(copiedFrom.begin(), copiedFrom.end()), copiedFrom.end());
    const auto sourcesUnchanged = [&] {
        return std::all_of(copiedFrom.begin(), copiedFrom.end(),
                           [](const StoredEntrySource* source) { return source->unchanged(); });
    };
    if (!sourcesUnchanged())
        return ZAS_E_CHANGED;
    // Copies recorded unchecked (an archive opened for update) are checked
    // before anything is written, and every damaged one is named.
    bool damagedCopies = false;
    for (const PlannedFile& file : plan.files) {
        if (!file.isCopy() || file.copy.checked || file.copy.source->sound(file.copy.index))
            continue;
        damagedCopies = true;
        reportCopyDamaged(m_reporter, file.copy);
    }
    if (damagedCopies)
        return ZAS_E_ENTRY_DAMAGED;
    std::size_t dirTableSize = 0;
    for (const DirEntry& directory : plan.directories)
        dirTableSize += dirEntrySize(directory);
    if (fileTableSize > std::numeric_limits<std::int32_t>::max() ||
        dirTableSize > std::numeric_limits<std::int32_t>::max())
        return ZAS_E_TOO_LARGE;

    // The archive goes to a new file beside its name, or to the target the
    // writer was given.
    PendingArchive pending(m_archive, m_options.exclusive);
    std::optional<FileTarget> fileTarget;
    if (m_target == nullptr) {
        if (m_options.exclusive && GetFileAttributesA(m_archive.c_str()) != INVALID_FILE_ATTRIBUTES)
            return ZAS_E_EXISTS;
        if (!pending.create())
            return ZAS_E_CREATE;
        fileTarget.emplace(pending.file());
    }
    ArchiveTarget& target = fileTarget ? static_cast<ArchiveTarget&>(*fileTarget) : *m_target;

    // The data area goes behind room for the tables as recorded; if files
    // drop out on the way, the tables shrink and the data moves down.
    std::uint64_t reservedStart = kHeaderSize + fileTableSize + dirTableSize;
    bool written = false;
    std::uint64_t dataSize = 0;
    zvector<FileEntry> files;
    for (;;) {
        DataPass data(target, reservedStart, plan.buffers, m_reporter);
        // Files from memory and copies are coded on this thread: the workers
        // read files.
        if (const unsigned threads = workerThreadsFor(m_options.threads); threads > 1) {
            if (anyCoded && !codedHere)
                data.codeAhead(plan.files, threads);
            else if (!anyCoded)
                // Only move mode looks at a file's identity again.
                data.readAhead(plan.files, threads, m_options.move);
        }
        written = target.seek(reservedStart) && data.run(plan.files, totalBytes) && data.flush();
        dataSize = data.dataSize();
        if (!written && data.failure() != ZAS_E_WRITE) {
            pending.discard();
            return data.failure();
        }
        files = storedEntries(plan.files);
        if (!written || files.empty() || files.size() == plan.files.size() || target.readsBack())
            break;
        // A target that cannot be read back cannot have the data moved down
        // behind the shorter tables: the data is written again there,
        // without the files left out.
        std::erase_if(plan.files, [](const PlannedFile& file) { return !file.stored; });
        fileTableSize = 0;
        totalBytes = 0;
        for (PlannedFile& file : plan.files) {
            file.stored = false;
            fileTableSize += fileEntrySize(file.entry);
            totalBytes += file.entry.size;
        }
        reservedStart = kHeaderSize + fileTableSize + dirTableSize;
    }
    // The archives copied from must not have changed while they were read;
    // they are not read again (nor held open while this one takes a name).
    if (written && !sourcesUnchanged()) {
        pending.discard();
        return ZAS_E_CHANGED;
    }
    for (PlannedFile& file : plan.files)
        file.copy.source.reset();

    if (written && files.empty() && !plan.files.empty()) {
        // Nothing was readable: no archive, as when there is nothing to pack.
        pending.discard();
        return ZAS_E_NOT_FOUND;
    }
    const bool durable = m_options.durable || m_options.move;
    if (written) {
        const ByteBuffer tables = buildCatalogue(header, files, plan.directories);
        written = target.moveDown(reservedStart, tables.size(), reservedStart + dataSize) && target.seek(0) &&
                  target.write(tables.data(), tables.size()) && target.complete(tables.size() + dataSize);
    }
    if (!written) {
        pending.discard();
        return ZAS_E_WRITE;
    }
    if (m_target != nullptr)
        return ZAS_OK;
    if (!pending.commit(durable))
        return m_options.exclusive && GetFileAttributesA(m_archive.c_str()) != INVALID_FILE_ATTRIBUTES
                   ? ZAS_E_EXISTS
                   : ZAS_E_WRITE;
    if (m_options.move)
        removeSources(plan.files, plan.treeDirectories, m_archive, m_reporter);
    return ZAS_OK;
}
