// Extraction where only a POSIX system can stage the failure: a file size
// limit makes writes fail as on a full disk, for root as for anyone, and
// links can stand where the archive's files go.
#include "ArchiveFixture.h"
#include "PosixSupport.h"
#include "TestSupport.h"
#include "platform/Platform.h"

#include <zas.h>

#include <gtest/gtest.h>

#include <cctype>
#include <mutex>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::set<std::string> namesIn(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(directory))
        names.insert(item.path().filename().string());
    return names;
}

TEST(ExtractionPosix, AFileThatCannotBeWrittenInFullLeavesNothingNewAndKeepsAnOldCopy) {
    const std::string big(300000, 'b');
    for (const bool existed : {false, true}) {
        TempDir dir;
        writeFile(dir / "a.zas", archiveBytes({{"\\"}}, {{"big", big}, {"ok", "fine"}}));
        fs::create_directories(dir / "out");
        if (existed)
            writeFile(dir / "out" / "big", "the old copy");

        ProgramRun run;
        {
            const FileSizeLimit limit(100000);
            run = runZas({"-x", "a.zas", "out"}, dir.path());
        }
        EXPECT_EQ(withoutBanner(run), "Reading archive a.zas...\n"
                                      "Extracting files to \"out\\\"\n"
                                      "Extracting files, 0% complete...    \r"
                                      "Warning: Could not write file \"out\\big\"\n" +
                                          std::string(48, ' ') + "\n  Total 1 files extracted, 1 failed\n");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(readFile(dir / "out" / "ok"), "fine");
        if (existed) {
            EXPECT_EQ(readFile(dir / "out" / "big"), "the old copy");
            EXPECT_EQ(namesIn(dir / "out"), (std::set<std::string>{"big", "ok"}));
        } else {
            EXPECT_EQ(namesIn(dir / "out"), (std::set<std::string>{"ok"}));
        }
    }
}

// A link at an output's name is replaced by the file, never written through,
// whether its target exists or not.
TEST(ExtractionPosix, ReplacesLinksAtOutputNamesInsteadOfWritingThroughThem) {
    TempDir dir;
    writeFile(dir / "a.zas", archiveBytes({{"\\"}}, {{"existing", "new"}, {"dangling", "new"}}));
    writeFile(dir / "outside.txt", "untouched");
    fs::create_directories(dir / "out");
    fs::create_symlink(dir / "outside.txt", dir / "out" / "existing");
    fs::create_symlink(dir / "created-outside.txt", dir / "out" / "dangling");

    const ProgramRun run = runZas({"-x", "a.zas", "out"}, dir.path());
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(readFile(dir / "outside.txt"), "untouched");
    EXPECT_FALSE(fs::exists(dir / "created-outside.txt"));
    for (const char* name : {"existing", "dangling"}) {
        EXPECT_FALSE(fs::is_symlink(dir / "out" / name)) << name;
        EXPECT_EQ(readFile(dir / "out" / name), "new") << name;
    }
}

// What the path hook stages while extraction creates and places its files,
// and the temporary names it saw made or renamed.
enum class Staged { nothing, unnamedRefused, directoryAtName, directoryRemoved };
std::mutex g_stagedMutex;
Staged g_staged = Staged::nothing;
fs::path g_destination;
std::set<std::string> g_temporaryNames;

bool isTemporaryName(const std::string& name) {
    if (name.size() != 10 || !name.starts_with(".zas"))
        return false;
    for (std::size_t i = 4; i < name.size(); ++i)
        if (std::isalnum(static_cast<unsigned char>(name[i])) == 0)
            return false;
    return true;
}

bool staging(PathUse use, const char* path) {
    const std::string text(path);
    const std::string name = text.substr(text.find_last_of("\\/") + 1);
    const std::lock_guard lock(g_stagedMutex);
    if ((use == PathUse::write || use == PathUse::moveFrom) && isTemporaryName(name))
        g_temporaryNames.insert(name);
    // A new file asked for by its final name is one made without a name.
    if (use == PathUse::write && !isTemporaryName(name) && g_staged == Staged::unnamedRefused)
        return false;
    if (use == PathUse::moveTo && name == "f") {
        if (g_staged == Staged::directoryAtName)
            fs::create_directory(g_destination / "d" / "f");
        if (g_staged == Staged::directoryRemoved)
            fs::remove(g_destination / "d");
    }
    return true;
}

struct StagedRun {
    StagedRun(Staged staged, const fs::path& destination) {
        g_staged = staged;
        g_destination = destination;
        g_temporaryNames.clear();
        setPathHookForTesting(staging);
    }
    ~StagedRun() { setPathHookForTesting(nullptr); }
    StagedRun(const StagedRun&) = delete;
    StagedRun& operator=(const StagedRun&) = delete;
};

zas_extract_counts extractInProcess(const fs::path& archive, const fs::path& destination, unsigned threads) {
    zas_archive* handle = nullptr;
    EXPECT_EQ(zas_open(archive.string().c_str(), 0, &handle), ZAS_OK);
    zas_set_option(handle, ZAS_OPT_THREADS, threads);
    zas_extract_counts counts{};
    const int status = zas_extract_all(handle, destination.string().c_str(), &counts);
    EXPECT_EQ(status, counts.failed == 0 ? ZAS_OK : ZAS_E_INCOMPLETE);
    zas_close(handle);
    return counts;
}

// Whether files can be made without a name in directory.
bool takesUnnamedFiles(const fs::path& directory) {
#ifdef O_TMPFILE
    const int descriptor = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (descriptor >= 0)
        close(descriptor);
    return descriptor >= 0 && fs::exists("/proc/self/fd");
#else
    return false;
#endif
}

// Where the file system takes them, new files are made without a name and
// linked into place: no temporary name is made. A file already at the name,
// or a directory that refuses unnamed files, has the file written under a
// temporary name and renamed over it instead. Either way the content, the
// date and the permissions (the umask's) are those of any extracted file,
// written ahead on threads or not, and nothing else is left.
TEST(ExtractionPosix, NewFilesAreLinkedIntoPlaceWithoutATemporaryNameWhereTheSystemCan) {
    TempDir dir;
    if (!takesUnnamedFiles(dir.path()))
        GTEST_SKIP() << "the file system here makes no unnamed files";
    const ArchiveDate date = makeDate(2011, 3, 4, 5, 6, 7, 800);
    std::vector<TestFile> files;
    for (int i = 0; i < 40; ++i)
        files.push_back({"f" + std::to_string(i), std::string(static_cast<std::size_t>(i) * 997, 'a' + i % 26),
                         static_cast<std::uint32_t>(i % 2), date});
    files.push_back({"large", std::string(300000, 'L'), 0, date}); // copied inside the system
    writeFile(dir / "a.zas", archiveBytes({{"\\"}, {"\\d\\"}}, files));
    const struct {
        const char* name;
        Staged staged;
        bool filesThere;
        bool temporaryNames;
    } cases[] = {
        {"new files", Staged::nothing, false, false},
        {"files already there", Staged::nothing, true, true},
        {"unnamed files refused", Staged::unnamedRefused, false, true},
    };
    const mode_t savedMask = umask(027);
    // A file made without a name is named from its descriptor where the
    // kernel allows it, else through /proc.
    struct DescriptorLinks {
        explicit DescriptorLinks(bool allowed) { setDescriptorLinksForTesting(allowed); }
        ~DescriptorLinks() { setDescriptorLinksForTesting(true); }
        DescriptorLinks(const DescriptorLinks&) = delete;
        DescriptorLinks& operator=(const DescriptorLinks&) = delete;
    };
    for (const auto& c : cases) {
        for (const auto& [threads, throughProc] : {std::pair{1u, false}, {4u, false}, {1u, true}, {4u, true}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads" +
                         (throughProc ? ", linked through /proc" : ""));
            const DescriptorLinks links(!throughProc);
            const fs::path out = dir / "out";
            fs::remove_all(out);
            if (c.filesThere)
                for (const TestFile& file : files)
                    writeFile(out / (file.dirIndex == 1 ? "d" : "") / file.name, "old");
            zas_extract_counts counts{};
            {
                const StagedRun run(c.staged, out);
                counts = extractInProcess(dir / "a.zas", out, threads);
            }
            EXPECT_EQ(counts.extracted, files.size());
            EXPECT_EQ(counts.failed, 0u);
            EXPECT_EQ(!g_temporaryNames.empty(), c.temporaryNames);
            std::size_t found = 0;
            for (const auto& item : fs::recursive_directory_iterator(out))
                found += item.is_regular_file() ? 1 : 0;
            EXPECT_EQ(found, files.size()) << "a temporary file is left";
            for (const TestFile& file : files) {
                const fs::path path = out / (file.dirIndex == 1 ? "d" : "") / file.name;
                EXPECT_EQ(readFile(path), file.content) << path;
                EXPECT_EQ(lastWriteTime(path), timeOf(date)) << path;
                struct stat item {};
                ASSERT_EQ(stat(path.c_str(), &item), 0);
                EXPECT_EQ(item.st_mode & 07777, 0640u) << path;
            }
        }
    }
    umask(savedMask);
}

// A file whose name is taken by a directory, or whose directory is removed,
// just before it is linked is reported as not written, and leaves nothing.
TEST(ExtractionPosix, AFileThatCannotBeLinkedIsNotWrittenAndLeavesNothing) {
    TempDir dir;
    if (!takesUnnamedFiles(dir.path()))
        GTEST_SKIP() << "the file system here makes no unnamed files";
    writeFile(dir / "a.zas", archiveBytes({{"\\"}, {"\\d\\"}}, {{"e", "before", 0}, {"f", "content", 1}}));
    for (const Staged staged : {Staged::directoryAtName, Staged::directoryRemoved}) {
        SCOPED_TRACE(staged == Staged::directoryAtName ? "a directory at the name" : "the directory removed");
        const fs::path out = dir / "out";
        fs::remove_all(out);
        zas_extract_counts counts{};
        {
            const StagedRun run(staged, out);
            counts = extractInProcess(dir / "a.zas", out, 1);
        }
        EXPECT_EQ(counts.extracted, 1u);
        EXPECT_EQ(counts.failed, 1u);
        EXPECT_EQ(readFile(out / "e"), "before");
        if (staged == Staged::directoryAtName) {
            EXPECT_TRUE(fs::is_directory(out / "d" / "f"));
            EXPECT_TRUE(fs::is_empty(out / "d" / "f"));
            EXPECT_EQ(namesIn(out / "d"), (std::set<std::string>{"f"}));
        } else {
            EXPECT_EQ(namesIn(out), (std::set<std::string>{"e"}));
        }
    }
}

} // namespace
