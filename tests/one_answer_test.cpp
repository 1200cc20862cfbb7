// One answer on every surface: each crafted archive of OneAnswerArchives
// read by the zas program's extraction and by the library's look-up, whole
// reads, tests and streams (read from the middle, the start and through
// seeks), which must agree on the entry's bytes or on refusing it. The
// Python module and the mount take the same table in their own tests.
#include "OneAnswerArchives.h"
#include "TestSupport.h"

#include <zas.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using Answer = OneAnswerCase::Answer;

struct ArchiveCloser {
    void operator()(zas_archive* archive) const { zas_close(archive); }
};
struct FileCloser {
    void operator()(zas_file* file) const { zas_fclose(file); }
};

// Reads [from, from + count) of a stream in pieces of 4099 bytes: the bytes,
// or the first failure.
int readRange(zas_file* file, std::uint64_t from, std::uint64_t count, std::string& bytes) {
    bytes.clear();
    if (const int status = zas_fseek(file, static_cast<std::int64_t>(from), ZAS_SEEK_SET); status != ZAS_OK)
        return status;
    char piece[4099];
    while (bytes.size() < count) {
        std::size_t got = 0;
        const std::size_t wanted = std::min<std::uint64_t>(sizeof piece, count - bytes.size());
        if (const int status = zas_fread(file, piece, wanted, &got); status != ZAS_OK)
            return status;
        if (got == 0)
            break;
        bytes.append(piece, got);
    }
    return ZAS_OK;
}

void checkTheLibrary(const OneAnswerCase& c, const fs::path& path) {
    zas_archive* opened = nullptr;
    const int status = zas_open(path.string().c_str(), 0, &opened);
    const std::unique_ptr<zas_archive, ArchiveCloser> archive(opened);
    if (c.answer == Answer::truncated) {
        EXPECT_EQ(status, ZAS_E_TRUNCATED);
        zas_info info{};
        EXPECT_EQ(zas_probe(path.string().c_str(), &info), ZAS_E_TRUNCATED);
        return;
    }
    ASSERT_EQ(status, ZAS_OK);
    std::uint64_t index = 0;
    ASSERT_EQ(zas_name_locate(archive.get(), c.member, 0, &index), ZAS_OK);
    EXPECT_EQ(index, c.index) << "the last entry of the name";
    zas_stat stat{};
    ASSERT_EQ(zas_stat_index(archive.get(), index, &stat), ZAS_OK);
    const bool sound = c.answer == Answer::bytes;
    if ((stat.flags & ZAS_STAT_DAMAGED) != 0) {
        // Known damaged from the tables alone: no buffer of its size.
        EXPECT_FALSE(sound);
        std::size_t got = 1;
        EXPECT_EQ(zas_read_index(archive.get(), index, nullptr, 0, &got), ZAS_E_ENTRY_DAMAGED);
        EXPECT_EQ(got, 0u);
    } else {
        std::string whole(stat.size, '\0');
        std::size_t got = 0;
        EXPECT_EQ(zas_read_index(archive.get(), index, whole.data(), whole.size(), &got),
                  sound ? ZAS_OK : ZAS_E_ENTRY_DAMAGED);
        if (sound) {
            EXPECT_EQ(whole, c.bytes);
        }
    }
    EXPECT_EQ(zas_test_index(archive.get(), index), sound ? ZAS_OK : ZAS_E_ENTRY_DAMAGED);

    // A stream read from the middle to the end, then from the start, then
    // whole again: seeks back over what was decoded.
    zas_file* stream = nullptr;
    ASSERT_EQ(zas_fopen_index(archive.get(), index, &stream), ZAS_OK);
    const std::unique_ptr<zas_file, FileCloser> file(stream);
    const std::uint64_t size = stat.size;
    const struct {
        std::uint64_t from;
        std::uint64_t count;
    } reads[] = {{size / 2, size - size / 2}, {0, size / 3 + 1}, {0, size}};
    for (const auto& r : reads) {
        SCOPED_TRACE(testing::Message() << "stream read of " << r.count << " bytes from " << r.from);
        std::string bytes;
        const int read = readRange(file.get(), r.from, r.count, bytes);
        if (sound) {
            EXPECT_EQ(read, ZAS_OK);
            EXPECT_EQ(bytes, c.bytes.substr(static_cast<std::size_t>(r.from), static_cast<std::size_t>(r.count)));
        } else if (r.from + r.count == size) {
            // A read that reaches the end needs the whole block sound.
            EXPECT_EQ(read, ZAS_E_ENTRY_DAMAGED);
        }
    }
}

void checkTheProgram(const OneAnswerCase& c, const fs::path& dir) {
    const auto [output, status] = runAfterBanner({"-x", c.file, "out"}, dir);
    const std::string entry = std::string("\"out\\") + c.member + "\"";
    switch (c.answer) {
    case Answer::truncated:
        // The program's own text for it, as before there was a status of its own.
        EXPECT_NE(output.find("Error: Archive \"" + std::string(c.file) + "\" "), std::string::npos) << output;
        EXPECT_FALSE(fs::exists(dir / "out"));
        break;
    case Answer::damaged:
        EXPECT_NE(output.find("Warning: File " + entry + " is damaged in the archive\n"), std::string::npos)
            << output;
        // Nothing is written for it; an earlier entry of the name stays.
        if (c.index == 0) {
            EXPECT_FALSE(fs::exists(dir / "out" / c.member));
        }
        break;
    case Answer::bytes:
        EXPECT_EQ(output.find(entry + " is damaged"), std::string::npos) << output;
        EXPECT_EQ(readFile(dir / "out" / c.member), c.bytes);
        break;
    }
}

TEST(OneAnswer, EverySurfaceGivesTheSameBytesOrTheSameRefusal) {
    for (const OneAnswerCase& c : oneAnswerCases()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir / c.file, c.archive);
        checkTheLibrary(c, dir / c.file);
        checkTheProgram(c, dir.path());
    }
}

} // namespace
