// Archives read from memory and through callbacks, and archives written
// through callbacks: every crafted archive answers alike from a file, from
// memory and through callbacks; callbacks that fail or read short give
// statuses; release comes exactly once; a callback writer writes the bytes
// a file writer does.
#include "OneAnswerArchives.h"
#include "TestSupport.h"

#include <zas.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Answer = OneAnswerCase::Answer;

// An archive's bytes behind a read_at callback that can be made to fail or
// to read short from an offset on, and that counts its releases.
struct CallbackArchive {
    // fail makes the read return 1. shortRead copies only the bytes before faultAt. overclaim
    // reports one byte more than was asked for, copies nothing and returns 0.
    enum class Fault { none, fail, shortRead, overclaim };

    std::string bytes;
    Fault fault = Fault::none;
    std::uint64_t faultAt = 0; // reads that reach this offset go wrong
    int releases = 0;

    // The bytes to copy are those between offset and the end, capped at size. With 100 bytes,
    // offset 90 and size 20 that is 10. An offset at or past the end gives 0, a short read that
    // still reports success.
    static int readAt(void* user, std::uint64_t offset, void* buffer, std::size_t size, std::size_t* got) {
        auto& self = *static_cast<CallbackArchive*>(user);
        const std::size_t available =
            offset >= self.bytes.size() ? 0 : std::min<std::size_t>(size, self.bytes.size() - offset);
        std::size_t count = available;
        // A fault applies only to a request whose range reaches past faultAt. With faultAt 50, a
        // read of 10 bytes at offset 40 ends exactly at 50 and is normal, while a read of 11 goes
        // wrong.
        if (self.fault != Fault::none && offset + size > self.faultAt) {
            switch (self.fault) {
            case Fault::fail: return 1;
            case Fault::shortRead:
                // From offset 40 with faultAt 50 only 10 bytes come back, and from offset 50 on
                // none do, so the source seems to end at faultAt.
                count = offset >= self.faultAt ? 0 : std::min<std::size_t>(count, self.faultAt - offset);
                break;
            case Fault::overclaim: *got = size + 1; return 0;
            case Fault::none: break;
            }
        }
        std::memcpy(buffer, self.bytes.data() + offset, count);
        *got = count;
        return 0;
    }
    static void release(void* user) { ++static_cast<CallbackArchive*>(user)->releases; }

    int open(zas_archive** archive) {
        // The object itself is the user pointer, so it must outlive the archive. The size passed
        // is the whole byte string, and the flags are 0.
        return zas_open_callbacks(readAt, release, this, bytes.size(), 0, archive);
    }
};

// Release callback for memory sources; its user pointer is an int counter.
void countRelease(void* user) {
    ++*static_cast<int*>(user);
}

// What the library answers for one entry: every status and byte a reader sees.
struct EntryAnswers {
    // A field stays at -1 or empty where the library was never asked. Two sources that stop at the
    // same point therefore still compare equal.
    int open = -1;
    std::uint64_t files = 0, dirs = 0, dataOffset = 0, archiveSize = 0; // zas_get_info
    std::uint32_t flags = 0;
    int read = -1;
    std::string bytes;
    int test = -1;
    int stream = -1;
    std::string streamed;
    int unchanged = -1;

    bool operator==(const EntryAnswers&) const = default;
};

// gtest prints this when a comparison fails; byte strings appear only as their sizes.
std::ostream& operator<<(std::ostream& out, const EntryAnswers& a) {
    return out << "open " << a.open << " flags " << a.flags << " read " << a.read << " (" << a.bytes.size()
               << " bytes) test " << a.test << " stream " << a.stream << " (" << a.streamed.size()
               << " bytes) unchanged " << a.unchanged;
}

// Opens through the given function, then asks in turn for the info, the unchanged check, the
// entry's stat, a whole read, a test and a streamed read, recording each status. The archive is
// closed before returning.
EntryAnswers answersFor(const std::function<int(zas_archive**)>& open, std::uint64_t index) {
    EntryAnswers a;
    zas_archive* archive = nullptr;
    a.open = open(&archive);
    // A failed open leaves every later field at its default.
    if (a.open != ZAS_OK)
        return a;
    zas_info info{};
    zas_get_info(archive, &info);
    a.files = info.file_count;
    a.dirs = info.dir_count;
    a.dataOffset = info.data_offset;
    a.archiveSize = info.archive_size;
    a.unchanged = zas_check_unchanged(archive);
    zas_stat stat{};
    if (zas_stat_index(archive, index, &stat) == ZAS_OK) {
        a.flags = stat.flags;
        // An entry flagged damaged is not read whole, so read stays -1, but test and stream are
        // still tried on it.
        if ((stat.flags & ZAS_STAT_DAMAGED) == 0) {
            a.bytes.assign(stat.size, '\0');
            std::size_t got = 0;
            a.read = zas_read_index(archive, index, a.bytes.data(), a.bytes.size(), &got);
        }
        a.test = zas_test_index(archive, index);
        zas_file* file = nullptr;
        a.stream = zas_fopen_index(archive, index, &file);
        char piece[3001];
        // got starts at 1 only to enter the loop. The loop stops on an error status or on a read
        // of zero bytes, and the bytes of the last call are kept either way.
        for (std::size_t got = 1; a.stream == ZAS_OK && got != 0;) {
            a.stream = zas_fread(file, piece, sizeof piece, &got);
            a.streamed.append(piece, got);
        }
        zas_fclose(file);
    }
    zas_close(archive);
    return a;
}

// Extracts everything and gives what landed where.
std::vector<std::pair<std::string, std::string>> extracted(const std::function<int(zas_archive**)>& open,
                                                           const fs::path& destination, int& status) {
    // status is the open's, or the extraction's when the open succeeded; the archive is closed in
    // both cases.
    zas_archive* archive = nullptr;
    status = open(&archive);
    if (status == ZAS_OK)
        status = zas_extract_all(archive, destination.string().c_str(), nullptr);
    zas_close(archive);
    std::vector<std::pair<std::string, std::string>> files;
    // Files are given as paths relative to the destination with forward slashes, then sorted, so
    // the order of the directory walk cannot make two equal extractions differ.
    if (fs::exists(destination))
        for (const auto& item : fs::recursive_directory_iterator(destination))
            if (item.is_regular_file())
                files.emplace_back(fs::relative(item.path(), destination).generic_string(), readFile(item.path()));
    std::sort(files.begin(), files.end());
    return files;
}

// The file source sets the standard. Its open must fail with truncation exactly for cases marked
// truncated, and memory and callbacks must then match its answers, its extracted files and its
// extraction status.
TEST(ArchiveSources, FileMemoryAndCallbacksGiveTheSameAnswers) {
    for (const OneAnswerCase& c : oneAnswerCases()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path path = dir / c.file;
        writeFile(path, c.archive);
        CallbackArchive callbacks;
        callbacks.bytes = c.archive;
        int memoryReleases = 0;
        const std::function<int(zas_archive**)> opens[] = {
            [&](zas_archive** a) { return zas_open(path.string().c_str(), 0, a); },
            [&](zas_archive** a) {
                return zas_open_memory(c.archive.data(), c.archive.size(), countRelease, &memoryReleases, 0, a);
            },
            [&](zas_archive** a) { return callbacks.open(a); },
        };
        const EntryAnswers fromFile = answersFor(opens[0], c.index);
        EXPECT_EQ(fromFile.open, c.answer == Answer::truncated ? ZAS_E_TRUNCATED : ZAS_OK);
        int fileExtraction = 0;
        const auto fileFiles = extracted(opens[0], dir / "file", fileExtraction);
        for (int source = 1; source < 3; ++source) {
            SCOPED_TRACE(source == 1 ? "memory" : "callbacks");
            const EntryAnswers answers = answersFor(opens[source], c.index);
            EXPECT_EQ(answers, fromFile);
            int status = 0;
            const fs::path out = dir / (source == 1 ? "memory" : "callbacks");
            EXPECT_EQ(extracted(opens[source], out, status), fileFiles);
            EXPECT_EQ(status, fileExtraction);
        }
        // Once per open: two reads and an extraction each.
        EXPECT_EQ(memoryReleases, 2);
        EXPECT_EQ(callbacks.releases, 2);
    }
}

TEST(ArchiveSources, AnEmptyArchiveIsNoArchiveAndBadArgumentsAreInvalid) {
    TempDir dir;
    writeFile(dir / "empty.zas", "");
    zas_archive* archive = nullptr;
    EXPECT_EQ(zas_open((dir / "empty.zas").string().c_str(), 0, &archive), ZAS_E_NOT_ARCHIVE);
    int releases = 0;
    // A null buffer with size 0 is an empty archive, not an invalid argument.
    EXPECT_EQ(zas_open_memory(nullptr, 0, countRelease, &releases, 0, &archive), ZAS_E_NOT_ARCHIVE);
    CallbackArchive empty;
    // An empty callback source is refused as no archive, and its release still comes once.
    EXPECT_EQ(empty.open(&archive), ZAS_E_NOT_ARCHIVE);
    EXPECT_EQ(empty.releases, 1);

    const char byte = 0;
    // The invalid opens are a null buffer with size 10, flags 1, a null result pointer and a null
    // read callback. With the empty memory open above, that makes five failed opens on this
    // counter.
    EXPECT_EQ(zas_open_memory(nullptr, 10, countRelease, &releases, 0, &archive), ZAS_E_INVALID);
    EXPECT_EQ(zas_open_memory(&byte, 1, countRelease, &releases, 1, &archive), ZAS_E_INVALID);
    EXPECT_EQ(zas_open_memory(&byte, 1, countRelease, &releases, 0, nullptr), ZAS_E_INVALID);
    EXPECT_EQ(zas_open_callbacks(nullptr, countRelease, &releases, 10, 0, &archive), ZAS_E_INVALID);
    EXPECT_EQ(archive, nullptr);
    // Every failed open released what it was given, once.
    EXPECT_EQ(releases, 5);
}

// A small archive with a stored and a compressed entry, written by the library.
std::string smallArchive(const fs::path& dir) {
    const fs::path path = dir / "small.zas";
    zas_writer* writer = nullptr;
    EXPECT_EQ(zas_writer_open(path.string().c_str(), 0, &writer), ZAS_OK);
    zas_writer_set_option(writer, ZAS_OPT_SEED, 7);
    zas_writer_set_option(writer, ZAS_OPT_COMPRESS, ZAS_COMPRESS);
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "line " + std::to_string(i % 37) + "\n";
    EXPECT_EQ(zas_writer_add_buffer(writer, "a/text.txt", text.data(), text.size(), ZAS_NO_DATE), ZAS_OK);
    EXPECT_EQ(zas_writer_finish(writer), ZAS_OK);
    zas_writer_free(writer);
    return readFile(path);
}

TEST(ArchiveSources, CallbacksThatFailOrReadShortGiveStatuses) {
    TempDir dir;
    const std::string bytes = smallArchive(dir.path());
    // A clean open first learns where the data starts, so the faults below can be placed in the
    // header, the tables or the data.
    CallbackArchive probe;
    probe.bytes = bytes;
    zas_archive* archive = nullptr;
    ASSERT_EQ(probe.open(&archive), ZAS_OK);
    zas_info info{};
    zas_get_info(archive, &info);
    zas_close(archive);
    // Ten bytes into the data must still lie inside the archive, or the data faults would never
    // touch a real byte.
    ASSERT_LT(info.data_offset + 10, bytes.size());

    using Fault = CallbackArchive::Fault;
    // A fault met while opening gives its status at open. One in the data lets the archive open
    // and appears in every read of the entry. Short reads before the magic mean no archive, and
    // later ones a truncated archive; an overclaimed count is a read error.
    const struct {
        const char* what;
        Fault fault;
        std::uint64_t at;
        int open;  // zas_open_callbacks
        int entry; // whole reads, tests and streams of the entry, when open
    } cases[] = {
        {"fails in the header", Fault::fail, 0, ZAS_E_READ, 0},
        {"fails in the tables", Fault::fail, 50, ZAS_E_READ, 0},
        {"fails in the data", Fault::fail, info.data_offset + 10, ZAS_OK, ZAS_E_READ},
        {"claims more than asked for", Fault::overclaim, 0, ZAS_E_READ, 0},
        {"claims more in the data", Fault::overclaim, info.data_offset, ZAS_OK, ZAS_E_READ},
        {"ends before the magic", Fault::shortRead, 2, ZAS_E_NOT_ARCHIVE, 0},
        {"ends inside the header", Fault::shortRead, 20, ZAS_E_TRUNCATED, 0},
        {"ends inside the tables", Fault::shortRead, info.data_offset - 1, ZAS_E_TRUNCATED, 0},
        {"ends inside the data", Fault::shortRead, info.data_offset + 10, ZAS_OK, ZAS_E_READ},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CallbackArchive source;
        source.bytes = bytes;
        source.fault = c.fault;
        source.faultAt = c.at;
        EXPECT_EQ(source.open(&archive), c.open);
        if (c.open == ZAS_OK) {
            // 40000 bytes hold all 15458 of the entry.
            std::string whole(40000, '\0');
            std::size_t got = 0;
            EXPECT_EQ(zas_read_index(archive, 0, whole.data(), whole.size(), &got), c.entry);
            EXPECT_EQ(zas_test_index(archive, 0), c.entry);
            zas_file* file = nullptr;
            // Opening a stream succeeds even with the data fault; the error comes with the first
            // read.
            ASSERT_EQ(zas_fopen_index(archive, 0, &file), ZAS_OK);
            EXPECT_EQ(zas_fread(file, whole.data(), whole.size(), &got), c.entry);
            zas_fclose(file);
            // Extraction takes an entry it cannot read for a damaged one.
            zas_extract_counts counts{};
            EXPECT_EQ(zas_extract_all(archive, (dir / "out").string().c_str(), &counts), ZAS_E_INCOMPLETE);
            EXPECT_EQ(counts.failed, 1u);
            // No partial text.txt is left under out.
            EXPECT_FALSE(fs::exists(dir / "out" / "a" / "text.txt"));
            zas_close(archive);
        }
        // Release comes once per source, whether the open failed or the archive was closed.
        EXPECT_EQ(source.releases, 1);
    }
}

// Two open streams keep the memory source alive after zas_close, which does not release it. The
// first stream still reads, and release comes only when the last stream closes.
TEST(ArchiveSources, ReleaseComesOnceAfterTheLastStream) {
    TempDir dir;
    const std::string bytes = smallArchive(dir.path());
    int releases = 0;
    zas_archive* archive = nullptr;
    ASSERT_EQ(zas_open_memory(bytes.data(), bytes.size(), countRelease, &releases, 0, &archive), ZAS_OK);
    zas_file* first = nullptr;
    zas_file* second = nullptr;
    ASSERT_EQ(zas_fopen_index(archive, 0, &first), ZAS_OK);
    ASSERT_EQ(zas_fopen_index(archive, 0, &second), ZAS_OK);
    zas_close(archive);
    EXPECT_EQ(releases, 0);
    char piece[100];
    std::size_t got = 0;
    EXPECT_EQ(zas_fread(first, piece, sizeof piece, &got), ZAS_OK);
    // The first line of the text still decodes from the compressed entry after the archive was
    // closed.
    EXPECT_EQ(std::string(piece, 7), "line 0\n");
    zas_fclose(first);
    EXPECT_EQ(releases, 0);
    zas_fclose(second);
    EXPECT_EQ(releases, 1);

    // Without streams, at zas_close; with a null release, nothing to call.
    CallbackArchive source;
    source.bytes = bytes;
    ASSERT_EQ(source.open(&archive), ZAS_OK);
    EXPECT_EQ(source.releases, 0);
    zas_close(archive);
    EXPECT_EQ(source.releases, 1);
    // A null release with a null user pointer is accepted, and closing then has nothing to call.
    ASSERT_EQ(zas_open_memory(bytes.data(), bytes.size(), nullptr, nullptr, 0, &archive), ZAS_OK);
    zas_close(archive);
}

// The bytes a callback writer gives, as its last call says how many are the
// archive's.
struct CallbackOutput {
    std::string bytes;
    std::uint64_t length = UINT64_MAX; // from the last call
    std::uint64_t failAt = UINT64_MAX; // writes that reach this offset fail
    int releases = 0;
    // Counts calls made after the zero-size call that set length. The test expects none, so that
    // call must be the writer's last.
    int callsAfterLength = 0;

    // The failAt check comes first, so even a zero-size call at an offset beyond failAt fails.
    // With failAt 100, 10 bytes at offset 90 succeed and 11 fail.
    static int writeAt(void* user, std::uint64_t offset, const void* data, std::size_t size) {
        auto& self = *static_cast<CallbackOutput*>(user);
        if (self.length != UINT64_MAX)
            ++self.callsAfterLength;
        if (offset + size > self.failAt)
            return 1;
        if (size == 0) {
            self.length = offset;
            return 0;
        }
        // bytes only grows, with any gap zero-filled, and a write at a lower offset overwrites in
        // place. So the zero-size call, not the buffer size, marks where the archive ends.
        if (self.bytes.size() < offset + size)
            self.bytes.resize(offset + size);
        std::memcpy(self.bytes.data() + offset, data, size);
        return 0;
    }
    static void release(void* user) { ++static_cast<CallbackOutput*>(user)->releases; }

    // Without a zero-size call, length stays UINT64_MAX and substr gives every byte written.
    std::string archive() const { return bytes.substr(0, length); }
};

// The same entries for a file writer and a callback writer.
void addEntries(zas_writer* writer, const fs::path& sources, bool compress) {
    // Seed, compression and thread count are set the same way on both writers, whose outputs are
    // then compared byte for byte.
    zas_writer_set_option(writer, ZAS_OPT_SEED, 1234);
    zas_writer_set_option(writer, ZAS_OPT_COMPRESS, compress ? ZAS_COMPRESS : ZAS_STORE);
    zas_writer_set_option(writer, ZAS_OPT_THREADS, 1);
    ASSERT_EQ(zas_writer_add_dir(writer, "docs", 1700000000000), ZAS_OK);
    for (int i = 0; i < 5; ++i) {
        // Five texts of 3000, 8000, 13000, 18000 and 23000 bytes of one letter, with every seventh
        // byte a digit: j = 7 gives '7' and j = 14 gives '4'.
        std::string text(3000 + i * 5000, static_cast<char>('a' + i));
        for (std::size_t j = 0; j < text.size(); j += 7)
            text[j] = static_cast<char>('0' + j % 10);
        const std::string name = "docs/file" + std::to_string(i) + ".txt";
        ASSERT_EQ(zas_writer_add_buffer(writer, name.c_str(), text.data(), text.size(), 1700000000000 + i), ZAS_OK);
        // Files from paths around them, one of which is gone when the
        // archive is written: the tables come out shorter.
        const fs::path path = sources / ("path" + std::to_string(i) + ".bin");
        // Each path file is written only once. The second writer's call finds it and adds the same
        // contents, the text followed by the name.
        if (!fs::exists(path))
            writeFile(path, text + name);
        ASSERT_EQ(zas_writer_add_path(writer, ("paths/" + path.filename().string()).c_str(), path.string().c_str()),
                  ZAS_OK);
    }
}

TEST(ArchiveSources, ACallbackWriterWritesTheBytesOfAFileWriter) {
    for (const bool compress : {false, true}) {
        for (const bool leftOut : {false, true}) {
            SCOPED_TRACE(testing::Message() << (compress ? "compressed" : "stored")
                                            << (leftOut ? ", a file left out" : ""));
            TempDir dir;
            zas_writer* file = nullptr;
            ASSERT_EQ(zas_writer_open((dir / "file.zas").string().c_str(), 0, &file), ZAS_OK);
            addEntries(file, dir.path(), compress);
            CallbackOutput output;
            zas_writer* callbacks = nullptr;
            ASSERT_EQ(zas_writer_open_callbacks(CallbackOutput::writeAt, CallbackOutput::release, &output, 0,
                                                &callbacks),
                      ZAS_OK);
            addEntries(callbacks, dir.path(), compress);
            // path2.bin is removed after both writers were given it but before either finishes, so
            // both meet its absence at finish.
            if (leftOut)
                fs::remove(dir / "path2.bin");
            EXPECT_EQ(zas_writer_finish(file), ZAS_OK);
            EXPECT_EQ(zas_writer_finish(callbacks), ZAS_OK);
            zas_writer_free(file);
            EXPECT_EQ(output.releases, 0);
            zas_writer_free(callbacks);
            EXPECT_EQ(output.releases, 1);
            EXPECT_EQ(output.callsAfterLength, 0);
            const std::string written = readFile(dir / "file.zas");
            EXPECT_EQ(output.archive().size(), written.size());
            EXPECT_TRUE(output.archive() == written);

            zas_archive* archive = nullptr;
            ASSERT_EQ(zas_open_memory(written.data(), written.size(), nullptr, nullptr, 0, &archive), ZAS_OK);
            std::uint64_t count = 0;
            zas_entry_count(archive, &count);
            // The five buffers and five paths give ten, or nine with path2.bin gone; the docs
            // directory is not in this count.
            EXPECT_EQ(count, leftOut ? 9u : 10u);
            zas_close(archive);
        }
    }
}

TEST(ArchiveSources, ACallbackWriterThatCannotWriteFails) {
    TempDir dir;
    // failAt 0 fails every non-empty write, and 100 and 1000 fail any write that reaches past
    // them. Finish reports a write error each time, and free still releases once.
    for (const std::uint64_t failAt : {std::uint64_t{0}, std::uint64_t{100}, std::uint64_t{1000}}) {
        SCOPED_TRACE(failAt);
        CallbackOutput output;
        output.failAt = failAt;
        zas_writer* writer = nullptr;
        ASSERT_EQ(zas_writer_open_callbacks(CallbackOutput::writeAt, CallbackOutput::release, &output, 0, &writer),
                  ZAS_OK);
        // The path files made in the first round stay in dir and are reused by the later rounds.
        addEntries(writer, dir.path(), true);
        EXPECT_EQ(zas_writer_finish(writer), ZAS_E_WRITE);
        zas_writer_free(writer);
        EXPECT_EQ(output.releases, 1);
    }

    CallbackOutput output;
    zas_writer* writer = nullptr;
    ASSERT_EQ(zas_writer_open_callbacks(CallbackOutput::writeAt, CallbackOutput::release, &output, 0, &writer),
              ZAS_OK);
    EXPECT_EQ(zas_writer_set_option(writer, ZAS_OPT_MOVE, 1), ZAS_E_INVALID);
    EXPECT_EQ(zas_writer_set_option(writer, ZAS_OPT_DURABLE, 1), ZAS_E_INVALID);
    zas_writer_free(writer);
    EXPECT_EQ(output.releases, 1);
    // A null write callback and flags 1 are both invalid. Each failed open still releases once,
    // which brings the count to three with the free above.
    EXPECT_EQ(zas_writer_open_callbacks(nullptr, CallbackOutput::release, &output, 0, &writer), ZAS_E_INVALID);
    EXPECT_EQ(zas_writer_open_callbacks(CallbackOutput::writeAt, CallbackOutput::release, &output, 1, &writer),
              ZAS_E_INVALID);
    EXPECT_EQ(writer, nullptr);
    EXPECT_EQ(output.releases, 3);
}

} // namespace
