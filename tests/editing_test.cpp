// Changing archives: entries copied as they are stored, updates that
// replace, add, remove and rename, damaged or changed sources refused with
// the old archive untouched, and storage per file (ZAS_COMPRESS_SMALLER,
// zas_writer_set_storage).
#include "ArchiveHandle.h"
#include "BuildSupport.h"
#include "TestSupport.h"
#include "write/Writer.h"

#include <zas.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Owns one zas_writer handle: status keeps the open result (-1 until an open is made), and the
// destructor calls zas_writer_free even when a failed ASSERT leaves the test early. Copying is
// deleted so two owners never free the same handle.
struct Writer {
    Writer() = default;
    // With update set, zas_writer_open_update edits the archive already at path; otherwise
    // zas_writer_open starts a new archive there. Both take flags 0.
    explicit Writer(const fs::path& path, bool update = false) {
        status = update ? zas_writer_open_update(path.string().c_str(), 0, &handle)
                        : zas_writer_open(path.string().c_str(), 0, &handle);
    }
    int finish() { return zas_writer_finish(handle); }
    ~Writer() { zas_writer_free(handle); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // Public so a test can open straight into &writer.handle, or adopt a raw handle, and still
    // have it freed by this owner.
    zas_writer* handle = nullptr;
    int status = -1;
};

// Every entry the tests add carries this time, so the mtime_ms checks compare against it.
constexpr std::int64_t kWhen = 1135616645250; // 2005-12-26 17:04:05.250 UTC

// Text that compresses well, and bytes that do not compress at all.
std::string text(std::uint32_t seed, std::size_t size) {
    static const char* const words[] = {"harbour ", "map ", "unit ", "tile ", "north ", "wall ", "gate\n"};
    std::mt19937 random(seed);
    std::string bytes;
    while (bytes.size() < size)
        bytes += words[random() % std::size(words)];
    // Cuts to exactly size, so the last word may end midway.
    bytes.resize(size);
    return bytes;
}
// Each byte is the low 8 bits of one mt19937 draw. The output repeats for a given seed but gives a
// compressor nothing to use.
std::string noise(std::uint32_t seed, std::size_t size) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

using Tree = std::map<std::string, std::string>; // path below the top ('/') -> content

// Packs tree into a new archive with the given mode, seed 5 and kWhen on every file, so two packs
// of one tree under one mode can be compared. An ASSERT failing here returns only from pack, and
// the calling test carries on.
void pack(const fs::path& path, const Tree& tree, int compress) {
    Writer writer(path);
    ASSERT_EQ(writer.status, ZAS_OK);
    ASSERT_EQ(zas_writer_set_option(writer.handle, ZAS_OPT_COMPRESS, compress), ZAS_OK);
    ASSERT_EQ(zas_writer_set_option(writer.handle, ZAS_OPT_SEED, 5), ZAS_OK);
    for (const auto& [name, bytes] : tree)
        ASSERT_EQ(zas_writer_add_buffer(writer.handle, name.c_str(), bytes.data(), bytes.size(), kWhen), ZAS_OK);
    ASSERT_EQ(zas_writer_finish(writer.handle), ZAS_OK);
}

// Every file of an archive by path ('/'), with its stat.
std::map<std::string, zas_stat> statsOf(const zas_archive* archive) {
    std::map<std::string, zas_stat> stats;
    std::uint64_t count = 0;
    zas_entry_count(archive, &count);
    for (std::uint64_t i = 0; i < count; ++i) {
        zas_stat stat;
        zas_stat_index(archive, i, &stat);
        std::string path = stat.path + 1;
        std::replace(path.begin(), path.end(), '\\', '/');
        stats[path] = stat;
    }
    return stats;
}

// The stored paths in table order.
std::vector<std::string> listing(const zas_archive* archive) {
    std::vector<std::string> paths;
    std::uint64_t count = 0;
    zas_entry_count(archive, &count);
    for (std::uint64_t i = 0; i < count; ++i) {
        zas_stat stat;
        zas_stat_index(archive, i, &stat);
        paths.emplace_back(stat.path);
    }
    return paths;
}

// Extracts everything, then reads back each regular file under its slash path relative to
// destination, so the result compares directly with a Tree. Directories without files are not
// seen. Each call needs a destination not used before, or leftovers would be counted. It uses
// EXPECT because it returns a value.
Tree extracted(const fs::path& archive, const fs::path& destination) {
    Archive opened(archive);
    EXPECT_EQ(opened.status, ZAS_OK);
    EXPECT_EQ(zas_extract_all(opened.handle, destination.string().c_str(), nullptr), ZAS_OK);
    Tree tree;
    for (const auto& item : fs::recursive_directory_iterator(destination))
        if (item.is_regular_file())
            tree[item.path().lexically_relative(destination).generic_string()] = readFile(item.path());
    return tree;
}

// Mixes text that compresses, noise that does not, a one-byte file and an empty file across nested
// directories: 7 files in all.
const Tree kGameData{
    {"data/maps/harbour.map", text(1, 50000)},
    {"data/maps/Cave.map", text(2, 20000)},
    {"data/units/units.ini", text(3, 3000)},
    {"data/units/sprites.bin", noise(4, 30000)},
    {"data/one.txt", "x"},
    {"data/readme.txt", text(5, 700)},
    {"data/empty", ""},
};

// Every entry copied keeps its stored bytes, byte for byte, and its table
// entry, whether the archive was stored or compressed.
TEST(Editing, CopiesKeepStoredBytesAndEntries) {
    TempDir dir;
    // Runs the same checks on a stored and on a compressed source. old goes out of scope before
    // the next pack rewrites old.zas.
    for (const int compress : {ZAS_STORE, ZAS_COMPRESS}) {
        SCOPED_TRACE(compress);
        pack(dir / "old.zas", kGameData, compress);
        Archive old(dir / "old.zas");
        ASSERT_EQ(old.status, ZAS_OK);
        {
            Writer writer(dir / "new.zas");
            ASSERT_EQ(zas_writer_add_archive(writer.handle, old.handle, ZAS_COPY_VERIFY), ZAS_OK);
            ASSERT_EQ(zas_writer_add_buffer(writer.handle, "data/added.txt", "added", 5, kWhen), ZAS_OK);
            // Copied under another name, from an archive closed before finishing.
            Archive again(dir / "old.zas");
            std::uint64_t index = 0;
            ASSERT_EQ(zas_name_locate(again.handle, "data/maps/harbour.map", 0, &index), ZAS_OK);
            ASSERT_EQ(zas_writer_add_copy(writer.handle, again.handle, index, "copies/harbour.map", 0), ZAS_OK);
            zas_close(again.handle);
            // Cleared after zas_close so the Archive owner does not hold a handle that is already
            // closed.
            again.handle = nullptr;
            ASSERT_EQ(zas_writer_finish(writer.handle), ZAS_OK);
        }
        Archive copied(dir / "new.zas");
        ASSERT_EQ(copied.status, ZAS_OK);
        const std::string before = readFile(dir / "old.zas");
        const std::string after = readFile(dir / "new.zas");
        auto stats = statsOf(copied.handle);
        // The 2 are data/added.txt and copies/harbour.map.
        ASSERT_EQ(stats.size(), kGameData.size() + 2);
        // Files the renamed copy under a key made from the original path plus "#copy", so the loop
        // below finds it from the old entry's name.
        stats["data/maps/harbour.map#copy"] = stats["copies/harbour.map"];
        for (const auto& [path, was] : statsOf(old.handle)) {
            // For harbour.map the list holds the entry copied as it was and the renamed copy, and
            // both are checked against the one old entry. Other paths are simply checked twice
            // under the same name.
            for (const std::string& name : {path, path == "data/maps/harbour.map" ? path + "#copy" : path}) {
                SCOPED_TRACE(name);
                const zas_stat& is = stats.at(name);
                EXPECT_EQ(is.size, was.size);
                EXPECT_EQ(is.stored_size, was.stored_size);
                EXPECT_EQ(is.flags, was.flags);
                EXPECT_EQ(is.mtime_ms, was.mtime_ms);
                // Compares the stored byte ranges at their offsets in each file. compare gives 0
                // only if the lengths match too, so a compressed entry must not have been coded
                // again.
                EXPECT_TRUE(before.compare(was.offset, was.stored_size, after, is.offset, is.stored_size) == 0);
            }
        }
    }
}

// An update: one file replaced (named in other letter case: it takes the
// new name, in the directories as recorded), one added, one removed, a file
// and a directory renamed. The archive extracts to the tree expected and
// lists as one packed from that tree.
TEST(Editing, UpdateReplacesAddsRemovesAndRenames) {
    TempDir dir;
    const fs::path path = dir / "game.zas";
    pack(path, kGameData, ZAS_COMPRESS);
    // Differs from the original harbour content, which was seed 1 and 50000 bytes.
    const std::string replaced = text(9, 51200);
    {
        zas_writer* writer = nullptr;
        ASSERT_EQ(zas_writer_open_update(path.string().c_str(), 0, &writer), ZAS_OK);
        Writer owner;
        // Adopted by an owner so the raw handle is freed on any ASSERT exit; owner.status is never
        // used.
        owner.handle = writer;
        zas_writer_set_option(writer, ZAS_OPT_COMPRESS, ZAS_COMPRESS);
        // Names the recorded data/maps/harbour.map in other letter case, so it replaces that file
        // instead of adding one. The expected tree keys it as data/maps/Harbour.MAP.
        ASSERT_EQ(zas_writer_add_buffer(writer, "DATA/Maps/Harbour.MAP", replaced.data(), replaced.size(), kWhen),
                  ZAS_OK);
        ASSERT_EQ(zas_writer_add_buffer(writer, "data/aaa.txt", "new", 3, kWhen), ZAS_OK);
        ASSERT_EQ(zas_writer_remove(writer, "data/one.txt"), ZAS_OK);
        ASSERT_EQ(zas_writer_rename(writer, "data/readme.txt", "data/docs/Readme.txt"), ZAS_OK);
        // The source has backslashes, leading and trailing separators and other letter case, yet
        // it still names the data/units directory, moving both of its files below data/troops.
        ASSERT_EQ(zas_writer_rename(writer, "\\data\\UNITS\\", "data/troops"), ZAS_OK);
        std::uint64_t files = 0;
        std::uint64_t dirs = 0;
        zas_writer_counts(writer, &files, &dirs);
        // 7 files, less the removed one, plus aaa.txt, is 7 again; replacing and renaming leave
        // the count as it was.
        EXPECT_EQ(files, kGameData.size());
        ASSERT_EQ(zas_writer_finish(writer), ZAS_OK);
    }
    Tree expected = kGameData;
    expected.erase("data/one.txt");
    expected.erase("data/maps/harbour.map");
    expected["data/maps/Harbour.MAP"] = replaced;
    expected["data/aaa.txt"] = "new";
    expected["data/docs/Readme.txt"] = expected["data/readme.txt"];
    expected.erase("data/readme.txt");
    for (const char* name : {"units.ini", "sprites.bin"}) {
        expected[std::string("data/troops/") + name] = expected[std::string("data/units/") + name];
        expected.erase(std::string("data/units/") + name);
    }
    EXPECT_TRUE(extracted(path, dir / "out") == expected);

    pack(dir / "fresh.zas", expected, ZAS_COMPRESS);
    Archive updated(path);
    Archive fresh(dir / "fresh.zas");
    // The updated table must list in the same order as a fresh pack of the expected tree, not the
    // old order with additions at the end.
    EXPECT_EQ(listing(updated.handle), listing(fresh.handle));
    std::uint64_t dirs = 0;
    zas_dir_count(updated.handle, &dirs);
    for (std::uint64_t i = 0; i < dirs; ++i) {
        zas_dir_stat one;
        zas_dir_stat other;
        zas_dir_stat_index(updated.handle, i, &one);
        // fresh must have at least as many directories, and each name must match, letter case
        // included.
        ASSERT_EQ(zas_dir_stat_index(fresh.handle, i, &other), ZAS_OK);
        EXPECT_STREQ(one.name, other.name);
    }
}

// Edits that name nothing recorded, or a name taken or unusable: a status,
// and nothing changes.
TEST(Editing, EditsOfMissingOrTakenNamesChangeNothing) {
    TempDir dir;
    const fs::path path = dir / "game.zas";
    pack(path, kGameData, ZAS_COMPRESS);
    const struct {
        const char* what;
        // A plain function pointer, so only lambdas that capture nothing fit.
        int (*edit)(zas_writer*);
        int status;
    } cases[] = {
        {"remove missing", [](zas_writer* w) { return zas_writer_remove(w, "data/none.txt"); }, ZAS_E_NOT_FOUND},
        {"remove missing dir", [](zas_writer* w) { return zas_writer_remove(w, "data/none/"); }, ZAS_E_NOT_FOUND},
        {"remove file as dir", [](zas_writer* w) { return zas_writer_remove(w, "data/one.txt/"); }, ZAS_E_NOT_FOUND},
        {"rename missing", [](zas_writer* w) { return zas_writer_rename(w, "data/none", "data/x"); }, ZAS_E_NOT_FOUND},
        {"rename onto file", [](zas_writer* w) { return zas_writer_rename(w, "data/one.txt", "DATA/README.TXT"); },
         ZAS_E_EXISTS},
        {"rename dir onto dir", [](zas_writer* w) { return zas_writer_rename(w, "data/units", "data/maps"); },
         ZAS_E_EXISTS},
        {"rename to bad name", [](zas_writer* w) { return zas_writer_rename(w, "data/one.txt", "data/../x"); },
         ZAS_E_NAME},
        {"rename into itself", [](zas_writer* w) { return zas_writer_rename(w, "data/units", "data/units/deeper"); },
         ZAS_E_INVALID},
        {"storage of missing", [](zas_writer* w) { return zas_writer_set_storage(w, "data/none", ZAS_STORE); },
         ZAS_E_NOT_FOUND},
    };
    // Each case gets its own update writer. Counts must be equal before and after the failed edit,
    // and finish must still succeed with the content unchanged, so a refused edit leaves the
    // writer usable. c.what also names a separate extraction directory.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Writer writer;
        ASSERT_EQ(zas_writer_open_update(path.string().c_str(), 0, &writer.handle), ZAS_OK);
        std::uint64_t files = 0;
        std::uint64_t dirs = 0;
        zas_writer_counts(writer.handle, &files, &dirs);
        EXPECT_EQ(c.edit(writer.handle), c.status);
        std::uint64_t filesAfter = 0;
        std::uint64_t dirsAfter = 0;
        zas_writer_counts(writer.handle, &filesAfter, &dirsAfter);
        EXPECT_EQ(filesAfter, files);
        EXPECT_EQ(dirsAfter, dirs);
        ASSERT_EQ(zas_writer_finish(writer.handle), ZAS_OK);
        EXPECT_TRUE(extracted(path, dir / c.what) == kGameData);
    }
    EXPECT_EQ(zas_writer_remove(nullptr, "x"), ZAS_E_INVALID);
    // Never finished: nothing written.
    {
        Writer writer;
        ASSERT_EQ(zas_writer_open_update(path.string().c_str(), 0, &writer.handle), ZAS_OK);
        // Removes every file, but with no finish the Writer destructor only frees the handle and
        // the archive keeps all 7 entries.
        ASSERT_EQ(zas_writer_remove(writer.handle, "data"), ZAS_OK);
    }
    Archive after(path);
    EXPECT_EQ(statsOf(after.handle).size(), kGameData.size());
}

// A source entry whose table disagrees with its bytes is refused, named by
// an event: when it is added, or for an archive opened for update when it
// is written. The archive being updated stays as it was, unless the
// damaged entry is removed first.
TEST(Editing, DamagedSourceEntriesAreRefusedByName) {
    TempDir dir;
    const fs::path good = dir / "good.zas";
    pack(good, kGameData, ZAS_COMPRESS);
    Archive intact(good);
    const auto stats = statsOf(intact.handle);
    const zas_stat& harbour = stats.at("data/maps/harbour.map");
    // The entry stored last is the one with the highest offset, found by scanning from the first
    // map entry.
    const zas_stat& last = [&]() -> const zas_stat& {
        const zas_stat* found = &stats.begin()->second;
        for (const auto& [path, stat] : stats)
            if (stat.offset > found->offset)
                found = &stat;
        return *found;
    }();
    const std::string bytes = readFile(good);
    const struct {
        const char* what;
        std::string damaged;
        const zas_stat* entry;
    } cases[] = {
        {"packed size disagrees with the table",
         [&] {
             std::string b = bytes;
             // Copies the good bytes and lowers the one byte 8 past harbour's offset, so only
             // harbour should be reported.
             b[harbour.offset + 8] = static_cast<char>(b[harbour.offset + 8] - 1);
             return b;
         }(),
         &harbour},
        {"bytes past the archive's end", bytes.substr(0, last.offset + last.stored_size - 1), &last},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = dir / "damaged.zas";
        writeFile(path, c.damaged);
        using Named = std::vector<std::pair<std::string, std::uint64_t>>;
        // The lambda captures nothing, so it converts to the C callback type. It records path and
        // index for each ZAS_EVENT_COPY_DAMAGED and returns 0 so writing goes on; returning 1
        // cancels, as the cancel test shows.
        const auto collect = [](zas_writer* writer, Named& named) {
            zas_writer_set_event_callback(
                writer,
                [](const zas_event* event, void* user) {
                    if (event->type == ZAS_EVENT_COPY_DAMAGED)
                        static_cast<Named*>(user)->emplace_back(event->path, event->index);
                    return 0;
                },
                &named);
        };
        {
            // An update with no edits must still copy every entry, so finish meets the damaged
            // entry, reports it once and leaves the file byte for byte.
            Writer update(path, true);
            Named named;
            collect(update.handle, named);
            EXPECT_EQ(update.finish(), ZAS_E_ENTRY_DAMAGED);
            ASSERT_EQ(named.size(), 1u);
            EXPECT_EQ(named[0], Named::value_type(c.entry->path, c.entry->index));
            EXPECT_EQ(readFile(path), c.damaged);
        }
        {
            // With the damaged entry removed first, the update succeeds and every remaining entry
            // tests sound. The damaged bytes are then written back for the next step.
            Writer update(path, true);
            ASSERT_EQ(zas_writer_remove(update.handle, c.entry->path), ZAS_OK);
            EXPECT_EQ(update.finish(), ZAS_OK);
            Archive repaired(path);
            ASSERT_EQ(repaired.status, ZAS_OK);
            EXPECT_EQ(statsOf(repaired.handle).size(), stats.size() - 1);
            for (const auto& [name, stat] : statsOf(repaired.handle))
                EXPECT_EQ(zas_test_index(repaired.handle, stat.index), ZAS_OK) << name;
            writeFile(path, c.damaged);
        }

        Archive from(path);
        ASSERT_EQ(from.status, ZAS_OK);
        // A new writer on the same path as the source: add_archive already refuses at add time,
        // and since nothing is finished the damaged file stays as it was.
        Writer writer(path);
        std::vector<std::pair<std::string, std::uint64_t>> named;
        zas_writer_set_event_callback(
            writer.handle,
            [](const zas_event* event, void* user) {
                if (event->type == ZAS_EVENT_COPY_DAMAGED)
                    static_cast<decltype(named)*>(user)->emplace_back(event->path, event->index);
                return 0;
            },
            &named);
        EXPECT_EQ(zas_writer_add_archive(writer.handle, from.handle, 0), ZAS_E_ENTRY_DAMAGED);
        ASSERT_EQ(named.size(), 1u);
        EXPECT_EQ(named[0].first, c.entry->path);
        EXPECT_EQ(named[0].second, c.entry->index);
        // Copying just that entry is refused too. A null name is passed here.
        EXPECT_EQ(zas_writer_add_copy(writer.handle, from.handle, c.entry->index, nullptr, 0), ZAS_E_ENTRY_DAMAGED);
        EXPECT_EQ(readFile(path), c.damaged);
    }
}

// A source that cannot give a copy's bytes when the archive is written, or
// that changed since: no archive is written, the old one stays.
class ShortSource final : public StoredEntrySource {
public:
    // Says the source is unchanged, so the failure at finish comes from the short read, not from
    // ZAS_E_CHANGED.
    bool unchanged() const override { return true; }
    // Fills the buffer but reports failure once a read reaches past byte 100. For example, offset
    // 96 with count 8 gives 104 > 100, so it returns false.
    bool readStored(std::uint64_t, std::uint64_t offset, unsigned char* buffer, std::size_t count) const override {
        std::memset(buffer, 'a', count);
        return offset + count <= 100; // the entry claims 1000
    }
    std::unique_ptr<DecodedEntry> decoded(std::uint64_t) const override { return nullptr; }
    const char* pathOf(std::uint64_t) const override { return "\\short\\entry.bin"; }
    // Reports the entry as sound, so addCopy accepts it and the fault only shows when finish reads
    // the bytes.
    bool sound(std::uint64_t) const override { return true; }
};

TEST(Editing, SourcesThatFailWhenFinishingWriteNothing) {
    TempDir dir;
    const fs::path path = dir / "old.zas";
    // Plain text at path stands in the way of the new archive; it must survive every failed finish
    // below.
    writeFile(path, "an older archive");
    {
        ArchiveWriter writer(zs(path.string().c_str()));
        std::vector<std::string> named;
        writer.reporter().setCallback(
            [](const zas_event* event, void* user) {
                if (event->type == ZAS_EVENT_COPY_DAMAGED)
                    static_cast<std::vector<std::string>*>(user)->emplace_back(event->path);
                return 0;
            },
            &named);
        StoredEntry entry;
        entry.source = std::make_shared<ShortSource>();
        entry.index = 7;
        // The entry claims 1000 bytes while the source can give only 100.
        entry.size = 1000;
        entry.storedSize = 1000;
        ASSERT_EQ(writer.addCopy(zs("\\"), zs("entry.bin"), entry), ZAS_OK);
        EXPECT_EQ(writer.finish(), ZAS_E_ENTRY_DAMAGED);
        // The event takes its path from the source's pathOf, not from the name "entry.bin" under
        // which the copy was added.
        EXPECT_EQ(named, std::vector<std::string>{"\\short\\entry.bin"});
    }
    EXPECT_EQ(readFile(path), "an older archive");

    // An archive copied from that changes before the copy is written.
    pack(dir / "from.zas", kGameData, ZAS_COMPRESS);
    Archive from(dir / "from.zas");
    Writer writer(path);
    ASSERT_EQ(zas_writer_add_archive(writer.handle, from.handle, 0), ZAS_OK);
    // The source file grows after the copy was added, so finish reports ZAS_E_CHANGED.
    writeFile(dir / "from.zas", readFile(dir / "from.zas") + "more");
    EXPECT_EQ(zas_writer_finish(writer.handle), ZAS_E_CHANGED);
    EXPECT_EQ(readFile(path), "an older archive");
    // Besides keeping the old content, no temporary file is left beside the two archives.
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"from.zas", "old.zas"}));
}

// Cancelled while the update is written: the old archive stays, and
// nothing else is left beside it.
TEST(Editing, CancelledUpdateLeavesTheOldArchive) {
    TempDir dir;
    const fs::path path = dir / "game.zas";
    Tree large = kGameData;
    // 3 << 20 is 3145728 bytes of noise.
    large["data/big.bin"] = noise(11, 3 << 20);
    // Stored: copying needs no coding, and the copy reports heartbeats.
    pack(path, large, ZAS_STORE);
    const std::string before = readFile(path);
    // Cancels once at the first ZAS_EVENT_WRITE_FILE and once at the first heartbeat; the callback
    // returns 1 only for the chosen type.
    for (const int type : {ZAS_EVENT_WRITE_FILE, ZAS_EVENT_HEARTBEAT}) {
        SCOPED_TRACE(type);
        Writer writer;
        ASSERT_EQ(zas_writer_open_update(path.string().c_str(), 0, &writer.handle), ZAS_OK);
        ASSERT_EQ(zas_writer_add_buffer(writer.handle, "data/new.txt", "new", 3, kWhen), ZAS_OK);
        // Passed by address as the callback's user pointer; it lives through finish within this
        // loop body.
        int stopAt = type;
        zas_writer_set_event_callback(
            writer.handle,
            [](const zas_event* event, void* user) { return event->type == *static_cast<int*>(user) ? 1 : 0; },
            &stopAt);
        EXPECT_EQ(zas_writer_finish(writer.handle), ZAS_E_CANCELLED);
        EXPECT_TRUE(readFile(path) == before);
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"game.zas"}));
    }
}

// ZAS_COMPRESS_SMALLER: a block only where it is smaller than the file,
// decided after coding, with the same archive for any number of threads;
// ZAS_COMPRESS codes every non-empty file.
TEST(Editing, CompressSmallerStoresWhatDoesNotShrink) {
    TempDir dir;
    // Files with "text" in their name are the ones expected to shrink. They are written to disk
    // because add_tree reads the file system.
    const Tree tree{
        {"data/a_noise.bin", noise(1, 200000)}, {"data/b_text.txt", text(2, 200000)},
        {"data/c_tiny", "x"},                   {"data/d_empty", ""},
        {"data/e_noise.bin", noise(3, 5000)},   {"data/f_text.txt", text(4, 90000)},
    };
    for (const auto& [name, bytes] : tree)
        writeFile(dir / name, bytes);
    // Relative names such as "data" and "one.zas" resolve inside dir while this object is alive.
    const WorkingDirectory inside(dir.path());
    // ZAS_TREE_EXCLUDE_PATH stores paths without the leading "data", so the checks below strip its
    // 5 characters: "data/c_tiny" becomes "c_tiny".
    const auto write = [&](const char* name, int compress, int threads) {
        Writer writer(name);
        zas_writer_set_option(writer.handle, ZAS_OPT_COMPRESS, compress);
        zas_writer_set_option(writer.handle, ZAS_OPT_THREADS, threads);
        zas_writer_set_option(writer.handle, ZAS_OPT_SEED, 3);
        EXPECT_EQ(zas_writer_add_tree(writer.handle, "data", ZAS_TREE_EXCLUDE_PATH), ZAS_OK);
        EXPECT_EQ(zas_writer_finish(writer.handle), ZAS_OK);
        return readFile(name);
    };
    const std::string one = write("one.zas", ZAS_COMPRESS_SMALLER, 1);
    // With 2 or 4 threads the archive must match the one-thread archive byte for byte.
    for (const int threads : {2, 4})
        EXPECT_TRUE(write("more.zas", ZAS_COMPRESS_SMALLER, threads) == one) << threads;
    write("every.zas", ZAS_COMPRESS, 2);

    Archive smaller("one.zas");
    Archive every("every.zas");
    const auto smallerStats = statsOf(smaller.handle);
    const auto everyStats = statsOf(every.handle);
    for (const auto& [name, bytes] : tree) {
        SCOPED_TRACE(name);
        const std::string path = name.substr(5);
        // True only for b_text.txt and f_text.txt; the noise, the one-byte file and the empty file
        // stay stored.
        const bool shrinks = name.find("text") != std::string::npos;
        EXPECT_EQ((smallerStats.at(path).flags & ZAS_STAT_COMPRESSED) != 0, shrinks);
        // Under ZAS_COMPRESS, every file except d_empty is compressed, even "x" and the noise.
        EXPECT_EQ((everyStats.at(path).flags & ZAS_STAT_COMPRESSED) != 0, !bytes.empty());
    }
    EXPECT_TRUE(extracted("one.zas", "out") == [&] {
        Tree below;
        for (const auto& [name, bytes] : tree)
            below[name.substr(5)] = bytes;
        return below;
    }());
}

// Storage per file: a copy given another storage is decoded and coded
// again; others follow the writer's option unless told.
TEST(Editing, StorageOfACopyIsCodedAgain) {
    TempDir dir;
    const fs::path path = dir / "game.zas";
    pack(path, kGameData, ZAS_COMPRESS);
    // Each case sets a copied entry's storage and the compression expected afterwards.
    const struct {
        const char* name;
        int storage;
        bool compressed;
    } cases[] = {
        {"data/maps/harbour.map", ZAS_STORE, false},
        {"data/units/sprites.bin", ZAS_COMPRESS_SMALLER, false},
        {"data/readme.txt", ZAS_STORAGE_DEFAULT, false}, // the writer stores
        {"data/units/units.ini", ZAS_COMPRESS, true},
    };
    {
        Writer writer;
        ASSERT_EQ(zas_writer_open_update(path.string().c_str(), 0, &writer.handle), ZAS_OK);
        for (const auto& c : cases)
            ASSERT_EQ(zas_writer_set_storage(writer.handle, c.name, c.storage), ZAS_OK) << c.name;
        // 7 is refused as a storage value with ZAS_E_INVALID.
        EXPECT_EQ(zas_writer_set_storage(writer.handle, "data/one.txt", 7), ZAS_E_INVALID);
        ASSERT_EQ(zas_writer_finish(writer.handle), ZAS_OK);
    }
    {
        // Closed before the next update: Windows replaces no open file.
        Archive updated(path);
        const auto stats = statsOf(updated.handle);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const zas_stat& stat = stats.at(c.name);
            EXPECT_EQ((stat.flags & ZAS_STAT_COMPRESSED) != 0, c.compressed);
            if (!c.compressed) {
                // A stored entry's stored size equals its size: 50000 for harbour.map.
                EXPECT_EQ(stat.stored_size, stat.size);
            }
            // Coding an entry again keeps its recorded time.
            EXPECT_EQ(stat.mtime_ms, kWhen);
        }
    }
    EXPECT_TRUE(extracted(path, dir / "out") == kGameData);

    // And back: a stored copy compressed again.
    {
        Writer writer;
        ASSERT_EQ(zas_writer_open_update(path.string().c_str(), 0, &writer.handle), ZAS_OK);
        // Now stored, harbour.map must be coded again and come out smaller than its 50000 bytes.
        ASSERT_EQ(zas_writer_set_storage(writer.handle, "data/maps/harbour.map", ZAS_COMPRESS), ZAS_OK);
        ASSERT_EQ(zas_writer_finish(writer.handle), ZAS_OK);
    }
    Archive again(path);
    const zas_stat harbour = statsOf(again.handle).at("data/maps/harbour.map");
    EXPECT_NE(harbour.flags & ZAS_STAT_COMPRESSED, 0u);
    EXPECT_LT(harbour.stored_size, harbour.size);
    EXPECT_TRUE(extracted(path, dir / "again") == kGameData);
}

} // namespace

namespace {

// A filter that records what it is asked and refuses directories named
// "skip" and files ending in ".bak".
int refuseSkipAndBackups(const char* path, int isDirectory, void* user) {
    // Records each question, adding " dir" for directories, so the test can see what it was asked.
    static_cast<std::vector<std::string>*>(user)->push_back(std::string(path) + (isDirectory ? " dir" : ""));
    const std::string text = path;
    // The compare is case-sensitive: "\data\skip\" (11 characters) ends in "\skip\" and is
    // refused, but "\data\SKIP\" and "\data\Skip\" are not.
    if (isDirectory)
        return text.size() >= 6 && text.compare(text.size() - 6, 6, "\\skip\\") == 0;
    // Any file whose path ends in ".bak" is refused, whatever directory holds it.
    return text.size() >= 4 && text.compare(text.size() - 4, 4, ".bak") == 0;
}

} // namespace

// zas_writer_set_filter: asked about every directory and file below the top,
// with stored paths; a refused directory goes with everything below it, even
// where a directory differing only in letter case sorts among its entries.
TEST(Editing, FilterLeavesOutWhatItRefusesWithEverythingBelow) {
    TempDir dir;
    Tree tree{{"data/a.txt", "a"},        {"data/a.bak", "b"},      {"data/skip/x.txt", "x"},
              {"data/skip/deep/y", "y"},  {"data/maps/m.map", "m"}};
#ifndef _WIN32
    // Only where directories differing in letter case can sit side by side: SKIP and Skip must be
    // kept while skip is refused.
    tree.emplace("data/SKIP/kept.txt", "k");
    tree.emplace("data/Skip/z.txt", "z");
#endif
    for (const auto& [name, bytes] : tree)
        writeFile(dir / name, bytes);
    const WorkingDirectory inside(dir.path());
    std::vector<std::string> asked;
    {
        Writer writer("out.zas");
        ASSERT_EQ(zas_writer_set_filter(writer.handle, refuseSkipAndBackups, &asked), ZAS_OK);
        ASSERT_EQ(zas_writer_add_tree(writer.handle, "data", 0), ZAS_OK);
        ASSERT_EQ(writer.finish(), ZAS_OK);
    }
    Archive archive("out.zas");
    ASSERT_EQ(archive.status, ZAS_OK);
    std::vector<std::string> names;
    for (const auto& [name, stat] : statsOf(archive.handle))
        names.push_back(name);
    std::vector<std::string> expected{"data/a.txt", "data/maps/m.map"};
#ifndef _WIN32
    // Uppercase sorts before lowercase in byte order ('S' < 'a'), so these come first in the
    // sorted names.
    expected.insert(expected.begin(), {"data/SKIP/kept.txt", "data/Skip/z.txt"});
#endif
    EXPECT_EQ(names, expected);
    // Nothing below a refused directory is asked about; the top is not.
    EXPECT_NE(std::find(asked.begin(), asked.end(), "\\data\\skip\\ dir"), asked.end());
    EXPECT_NE(std::find(asked.begin(), asked.end(), "\\data\\a.bak"), asked.end());
    EXPECT_EQ(std::find(asked.begin(), asked.end(), "\\data\\skip\\x.txt"), asked.end());
    EXPECT_EQ(std::find(asked.begin(), asked.end(), "\\ dir"), asked.end());
    // With a null filter again, everything is kept.
    Writer again("all.zas");
    zas_writer_set_filter(again.handle, refuseSkipAndBackups, &asked);
    // Clearing with nullptr undoes the earlier filter, so every file is added: 7 here, or 5 where
    // the case-variant directories are not created.
    ASSERT_EQ(zas_writer_set_filter(again.handle, nullptr, nullptr), ZAS_OK);
    ASSERT_EQ(zas_writer_add_tree(again.handle, "data", 0), ZAS_OK);
    ASSERT_EQ(again.finish(), ZAS_OK);
    Archive all("all.zas");
    EXPECT_EQ(statsOf(all.handle).size(), tree.size());
}
