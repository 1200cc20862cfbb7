// zastool run as a user runs it: one table of command lines with the
// output, the errors, the exit status and what is on disk afterwards.
#include "ArchiveFixture.h"
#include "TestSupport.h"

#include <zas.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace {

// Every dated entry of the fixture's archive: 2020-01-02 03:04:05.678 UTC.
const ArchiveDate kDate = makeDate(2020, 1, 2, 3, 4, 5, 678);

std::string message(int status) {
    return zas_strerror(status);
}

// The fixture, fresh for every case:
//   data.zas        data/a.txt, data/maps/Harbour.map, data/maps/island.map,
//                   readme.txt (stored, dated kDate)
//   bad.zas         good.txt and a damaged stub
//   text.txt        no archive
//   data/           a.txt, maps/x.map, old.bak
//   tree/           readme.txt as stored, data/a.txt with other bytes of the
//                   same size and date, data/maps/island.map changed,
//                   extra.txt; no Harbour.map
//   out/            empty; old/readme.txt "stale" (newer than the entry)
void makeFixture(const fs::path& dir) {
    // The three directory records give the root, data and data/maps, all dated kDate. The third
    // number of each file below picks its directory from this table: 1 puts a.txt under data, 2
    // puts both maps under data/maps, and 0 puts readme.txt at the root.
    const std::vector<TestDir> dirs = {{"\\", kDate}, {"\\data\\", kDate}, {"\\data\\maps\\", kDate}};
    writeFile(dir / "data.zas", archiveBytes(dirs, {{"a.txt", "alpha\n", 1, kDate},
                                                    {"Harbour.map", "harbour\n", 2, kDate},
                                                    {"island.map", "island\n", 2, kDate},
                                                    {"readme.txt", "read me\n", 0, kDate}}));
    // The bad archive's table is built entry by entry: good.txt and stub, with stub marked
    // compressed. The cases expect good.txt to come out as "good" and stub to be reported damaged,
    // by extract, cat and test alike.
    zvector<FileEntry> files;
    files.push_back(fileEntry("good.txt", 4, 4, 0));
    files.push_back(fileEntry("stub", 5, 5, 0, kStorageCompressed));
    writeFile(dir / "bad.zas", archiveBytes(files, {{"\\"}}, "goodZA->x"));
    writeFile(dir / "text.txt", "no archive\n");
    // data/ is the tree the create and update cases store, so kDataTree lists exactly these three
    // files.
    writeFile(dir / "data/a.txt", "alpha\n");
    writeFile(dir / "data/maps/x.map", "x\n");
    writeFile(dir / "data/old.bak", "old\n");
    writeFile(dir / "tree/readme.txt", "read me\n");
    // "ALPHA\n" has the same 6 bytes as the stored "alpha\n", and the next lines give it the same
    // date. Only diff --content can tell them apart.
    writeFile(dir / "tree/data/a.txt", "ALPHA\n");
    // "island!\n" is 8 bytes against the stored 7, so even the plain diff reports
    // data/maps/island.map as changed.
    writeFile(dir / "tree/data/maps/island.map", "island!\n");
    writeFile(dir / "tree/extra.txt", "extra\n");
    // These two files get the entries' date, while island.map and extra.txt keep the time they
    // were written. The plain diff therefore stays silent on readme.txt and data/a.txt.
    setLastWriteTime(dir / "tree/readme.txt", timeOf(kDate));
    setLastWriteTime(dir / "tree/data/a.txt", timeOf(kDate));
    // out/ must exist, so that naming it as an operand, rather than with -C, is reported as a name
    // not found in the archive.
    fs::create_directories(dir / "out");
    // Written during the run, this file is newer than kDate. A plain extract overwrites it, while
    // --keep and --newer both leave "stale" in place.
    writeFile(dir / "old/readme.txt", "stale");
}

// The names the archive at path holds, '/'-separated, one a line, sorted
// (the order of the table is the writer's affair).
std::string namesIn(const fs::path& path) {
    // A missing or unreadable archive yields this marker, which then fails the comparison with the
    // expected names instead of ending the test.
    zas_archive* archive = nullptr;
    if (zas_open(path.string().c_str(), 0, &archive) != ZAS_OK)
        return "(no archive)";
    std::vector<std::string> sorted;
    std::uint64_t count = 0;
    zas_entry_count(archive, &count);
    for (std::uint64_t i = 0; i < count; ++i) {
        zas_stat stat;
        zas_stat_index(archive, i, &stat);
        // Stored paths use backslashes and begin at the root. "\\data\\a.txt" becomes
        // "/data/a.txt", and stripping the leading slashes leaves "data/a.txt".
        std::string name = stat.path;
        for (char& c : name)
            if (c == '\\')
                c = '/';
        sorted.push_back(name.substr(name.find_first_not_of('/')));
    }
    zas_close(archive);
    // The sort goes by byte value, so uppercase comes first: "data/maps/Harbour.map" sorts before
    // "data/maps/island.map" because 'H' is below 'i', which is the order kMaps and kAllNames use.
    std::sort(sorted.begin(), sorted.end());
    std::string names;
    for (const std::string& name : sorted)
        names += name + "\n";
    return names;
}

// "{dir}" in a word or text stands for the fixture's directory, "{/}" for
// the separator of the system's own paths.
std::string expanded(std::string text, const fs::path& dir) {
    // Each pass searches from the start again, so every "{dir}" is replaced. For example,
    // "{dir}/data.zas" becomes the absolute path of the archive in the fresh fixture.
    for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;)
        text.replace(at, 5, dir.string());
#ifdef _WIN32
    // Only expected errors use "{/}". The tool reports the output path it joined, so "out{/}stub"
    // has to match the system's separator.
    const char* separator = "\\";
#else
    const char* separator = "/";
#endif
    for (std::size_t at; (at = text.find("{/}")) != std::string::npos;)
        text.replace(at, 3, separator);
    return text;
}

// The path is relative to the fixture directory and always written with '/'.
struct FileCheck {
    std::string path;
    // A value here must equal the file's whole content.
    std::optional<std::string> content; // none: the file must not exist
};

// The words follow the program name, and the output and errors must match exactly. The defaulted
// members let a case leave out the file and archive checks.
struct Case {
    std::vector<std::string> words;
    std::string output;
    std::string errors;
    int status;
    std::vector<FileCheck> files = {};
    // The archive written, and the names it must hold afterwards.
    std::string archive = {};
    std::string names = {};
};

const std::string kAllNames = "data/a.txt\ndata/maps/Harbour.map\ndata/maps/island.map\nreadme.txt\n";
const std::string kMaps = "data/maps/Harbour.map\ndata/maps/island.map\n";
// Every usage error ends with this hint and exits with status 2.
const std::string kTry = "Try 'zastool --help' for more information.\n";
const std::string kDataTree = "data/a.txt\ndata/maps/x.map\ndata/old.bak\n";

TEST(Zastool, CommandLinesGiveTheirOutputStatusAndFiles) {
    // Across the table, status 1 goes with partial results: a name not found, a damaged entry, or
    // differences found by diff. Status 2 goes with usage errors and with an archive, directory or
    // source that cannot be used at all.
    const Case cases[] = {
        // list
        {{"list", "data.zas"}, kAllNames, "", 0},
        {{"l", "data.zas", "DATA/MAPS"}, kMaps, "", 0},
        {{"l", "data.zas", "data/maps/i*", "readme.txt"}, "data/maps/island.map\nreadme.txt\n", "", 0},
        {{"l", "data.zas", "**/*.MAP"}, kMaps, "", 0},
        {{"l", "data.zas", "*.map", "readme.txt"}, "readme.txt\n", "zastool: *.map: Not found in archive\n", 1},
        {{"l", "--json", "data.zas", "readme.txt"},
         "{\"name\":\"readme.txt\",\"size\":8,\"stored_size\":8,\"storage\":\"stored\","
         "\"date\":\"2020-01-02T03:04:05.678Z\",\"mtime_ms\":1577934245678,\"damaged\":false}\n",
         "", 0},
        {{"l", "{dir}/data.zas"}, kAllNames, "", 0},
        {{"l", "--", "data.zas"}, kAllNames, "", 0},
        {{"l", "missing.zas"}, "", "zastool: missing.zas: No such file or directory\n", 2},
        {{"l", "data"}, "", "zastool: data: Is a directory\n", 2},
        {{"l", "text.txt"}, "", "zastool: text.txt: " + message(ZAS_E_NOT_ARCHIVE) + "\n", 2},
        // the command line
        {{}, "", "zastool: no command given\n" + kTry, 2},
        {{"frobnicate", "data.zas"}, "", "zastool: unknown command 'frobnicate'\n" + kTry, 2},
        {{"list"}, "", "zastool: list: no archive given\n" + kTry, 2},
        {{"x", "data.zas", "--bogus"}, "", "zastool: unknown option '--bogus'\n" + kTry, 2},
        {{"l", "--keep", "data.zas"}, "", "zastool: option '--keep' does not apply to list\n" + kTry, 2},
        {{"x", "data.zas", "-C"}, "", "zastool: option '-C' needs a value\n" + kTry, 2},
        {{"rename", "data.zas", "a"}, "", "zastool: rename: too few operands\n" + kTry, 2},
        {{"test", "data.zas", "extra"}, "", "zastool: test: unexpected operand 'extra'\n" + kTry, 2},
        {{"--version"}, std::string("zastool ") + ZAS_VERSION_STRING + " (libzas " + ZAS_VERSION_STRING + ")\n", "",
         0},
        // extract
        {{"x", "data.zas", "-C", "out"}, "", "", 0,
         {{"out/data/a.txt", "alpha\n"}, {"out/data/maps/Harbour.map", "harbour\n"}, {"out/readme.txt", "read me\n"}}},
        {{"x", "-C", "{dir}/out", "{dir}/data.zas", "data/maps"}, "", "", 0,
         {{"out/data/maps/island.map", "island\n"}, {"out/data/a.txt", std::nullopt}}},
        {{"x", "data.zas", "out"}, "", "zastool: out: Not found in archive (to extract into that directory: -C out)\n", 1,
         {{"out/readme.txt", std::nullopt}, {"readme.txt", std::nullopt}}},
        {{"x", "data.zas", "readme.txt", "-C", "new/deep"}, "", "", 0, {{"new/deep/readme.txt", "read me\n"}}},
        {{"x", "data.zas", "-C", "data.zas"}, "", "zastool: data.zas: Not a directory\n", 2},
        {{"x", "bad.zas", "-C", "out"}, "",
         "zastool: out{/}stub: " + message(ZAS_E_ENTRY_DAMAGED) + ", not extracted\n", 1,
         {{"out/good.txt", "good"}, {"out/stub", std::nullopt}}},
        {{"x", "data.zas", "readme.txt", "-C", "old"}, "", "", 0, {{"old/readme.txt", "read me\n"}}},
        {{"x", "--keep", "data.zas", "-C", "old"}, "", "", 0,
         {{"old/readme.txt", "stale"}, {"old/data/a.txt", "alpha\n"}}},
        {{"x", "--newer", "data.zas", "-C", "old"}, "", "", 0, {{"old/readme.txt", "stale"}}},
        // cat
        {{"p", "data.zas", "readme.txt", "DATA\\A.TXT"}, "read me\nalpha\n", "", 0},
        {{"cat", "data.zas", "nope.txt"}, "", "zastool: nope.txt: Not found in archive\n", 1},
        {{"cat", "bad.zas", "stub", "good.txt"}, "good", "zastool: stub: " + message(ZAS_E_ENTRY_DAMAGED) + "\n", 1},
        // test
        {{"t", "data.zas"}, "", "", 0},
        {{"t", "bad.zas"}, "",
         "zastool: stub: " + message(ZAS_E_ENTRY_DAMAGED) + "\nzastool: 1 of 2 entries damaged\n", 1},
        // create
        {{"c", "new.zas", "data"}, "", "", 0, {}, "new.zas", kDataTree},
        {{"c", "new.zas", "{dir}/data/"}, "", "", 0, {}, "new.zas", kDataTree},
        {{"c", "--exclude", "*.bak", "new.zas", "data"}, "", "", 0, {}, "new.zas", "data/a.txt\ndata/maps/x.map\n"},
        {{"c", "--exclude=data/MAPS", "--compress", "new.zas", "data"}, "", "", 0, {}, "new.zas",
         "data/a.txt\ndata/old.bak\n"},
        {{"c", "-C", "data", "new.zas", "maps", "a.txt"}, "", "", 0, {}, "new.zas", "a.txt\nmaps/x.map\n"},
        {{"c", "-C", "data", "{dir}/new.zas", "."}, "", "", 0, {}, "new.zas", "a.txt\nmaps/x.map\nold.bak\n"},
        {{"c", "new.zas", "missing"}, "",
         "zastool: missing: No such file or directory\nzastool: new.zas: not written: no file to store\n", 2,
         {{"new.zas", std::nullopt}}},
        {{"c", "new.zas", ".."}, "", "zastool: ..: outside the current directory (give -C DIR and the path below it)\n",
         2, {{"new.zas", std::nullopt}}},
        {{"c", "--move", "new.zas", "data"}, "", "", 0, {{"data/a.txt", std::nullopt}}, "new.zas", kDataTree},
        // update, delete, rename
        {{"u", "data.zas", "data"}, "", "", 0, {}, "data.zas",
         "data/a.txt\ndata/maps/Harbour.map\ndata/maps/island.map\ndata/maps/x.map\ndata/old.bak\nreadme.txt\n"},
        {{"u", "--exclude", "maps", "-C", "tree", "{dir}/data.zas", "readme.txt", "data"}, "", "", 0, {}, "data.zas",
         kAllNames},
        {{"u", "-v", "--directory=tree", "{dir}/data.zas", "."}, "replaced data/maps/island.map\nadded    extra.txt\n",
         "", 0, {}, "data.zas", "data/a.txt\ndata/maps/Harbour.map\ndata/maps/island.map\nextra.txt\nreadme.txt\n"},
        {{"d", "data.zas", "data/maps"}, "", "", 0, {}, "data.zas", "data/a.txt\nreadme.txt\n"},
        {{"d", "data.zas", "**.map", "nothing"}, "", "zastool: nothing: Not found in archive\n", 1, {}, "data.zas",
         "data/a.txt\nreadme.txt\n"},
        {{"d", "data.zas", "nothing"}, "", "zastool: nothing: Not found in archive\n", 1, {}, "data.zas", kAllNames},
        {{"rn", "data.zas", "readme.txt", "docs/readme.txt"}, "", "", 0, {}, "data.zas",
         "data/a.txt\ndata/maps/Harbour.map\ndata/maps/island.map\ndocs/readme.txt\n"},
        {{"r", "data.zas", "data/maps", "levels"}, "", "", 0, {}, "data.zas",
         "data/a.txt\nlevels/Harbour.map\nlevels/island.map\nreadme.txt\n"},
        {{"r", "data.zas", "nope", "x"}, "", "zastool: nope: Not found in archive\n", 1, {}, "data.zas", kAllNames},
        // diff
        {{"f", "data.zas", "tree"}, "missing data/maps/Harbour.map\nchanged data/maps/island.map\nadded   extra.txt\n",
         "", 1},
        {{"diff", "--content", "data.zas", "tree"},
         "changed data/a.txt\nmissing data/maps/Harbour.map\nchanged data/maps/island.map\nadded   extra.txt\n", "",
         1},
        {{"f", "data.zas", "nowhere"}, "", "zastool: nowhere: No such file or directory\n", 2},
    };
    for (const Case& c : cases) {
        // Each case gets its own fixture, since cases rewrite data.zas, create new.zas, fill out/
        // and old/, and --move deletes files under data/.
        TempDir dir;
        makeFixture(dir.path());
        std::vector<std::string> words;
        // The trace line keeps the words as the table writes them, with "{dir}" unexpanded, so a
        // failure names the case as written rather than by a temporary path.
        std::string line = "zastool";
        for (const std::string& word : c.words) {
            words.push_back(expanded(word, dir.path()));
            line += " " + word;
        }
        SCOPED_TRACE(line);
        // The fixture is the working directory, so relative operands such as "data.zas" and "-C
        // out" resolve inside it.
        const ProgramRun run = runProgram(ZASTOOL_EXECUTABLE, words, dir.path());
        EXPECT_EQ(run.output, c.output);
        // The errors are expanded as well, because the tool echoes paths that were given as
        // "{dir}/...".
        EXPECT_EQ(run.errors, expanded(c.errors, dir.path()));
        EXPECT_EQ(run.status, c.status);
        for (const FileCheck& file : c.files) {
            if (file.content) {
                EXPECT_EQ(readFile(dir / file.path), *file.content) << file.path;
            } else {
                // A nullopt check passes only if nothing exists at that path. This is how a case
                // checks that a refused create leaves no new.zas and that --move removed
                // data/a.txt.
                EXPECT_FALSE(fs::exists(dir / file.path)) << file.path;
            }
        }
        if (!c.archive.empty()) {
            // namesIn gives the names sorted, so the comparison does not depend on the order the
            // tool writes its table in.
            EXPECT_EQ(namesIn(dir / c.archive), c.names);
        }
    }
}

// The long listing shows the date in local time: the test sets the zone.
TEST(Zastool, LongListingShowsDateSizesStorageAndRatio) {
    TempDir dir;
    makeFixture(dir.path());
    // With the zone at UTC0, kDate reads as 2020-01-02 03:04:05 in local time. Its 678
    // milliseconds do not appear in the long listing.
    setEnvironment("TZ", "UTC0");
    const ProgramRun run = runProgram(ZASTOOL_EXECUTABLE, {"l", "-l", "data.zas", "readme.txt"}, dir.path());
    setEnvironment("TZ", nullptr);
    // "read me\n" is 8 bytes and is stored uncompressed, so the size and stored size are both 8
    // and the ratio is 8/8, shown as 100%.
    EXPECT_EQ(run.output, "2020-01-02 03:04:05            8            8 stored 100%  readme.txt\n");
    EXPECT_EQ(run.status, 0);
}

} // namespace
