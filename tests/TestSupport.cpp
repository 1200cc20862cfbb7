/*
 * Provides the test helpers that do not depend on the platform. TempDir creates a randomly named
 * directory under the system's temporary directory, retrying when a name is taken, and deletes it
 * without throwing. writeFile and readFile move whole files as binary. The banner helpers match
 * the program's two opening lines by shape and return what follows, so tests compare only the
 * rest. allocationsBalancedSince compares the Z_Memory counters captured in an AllocationCounts
 * with their values now.
 */
#include "TestSupport.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <random>
#include <stdexcept>

TempDir::TempDir() {
    // One generator for the whole process, seeded once, so consecutive TempDirs draw different
    // names.
    static std::mt19937_64 names(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("zas-test-" + std::to_string(names() % 1000000000000u));
        // create_directory returns false when the name already exists; that case moves on to the
        // next attempt. Other failures throw. After 100 clashes the constructor gives up.
        if (fs::create_directory(candidate)) {
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    std::error_code error;
    // Tests may leave read-only directories behind; open them up first.
    for (auto it = fs::recursive_directory_iterator(m_path, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(m_path, error);
}

void writeFile(const fs::path& path, std::string_view content) {
    // ofstream does not create directories, so the parent chain is made first.
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Checked after the write: a stream that failed to open also fails the write, so one test
    // covers both.
    if (!stream)
        throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    // An empty file yields an empty string.
    content << stream.rdbuf();
    return content.str();
}

// A build date as the banner shows it ("Dec 13 2026", "Jan  5 2027"): 'A' an
// upper-case letter, 'a' a lower-case one, '9' a digit, 'd' the day's tens (a
// space or 1-3), anything else itself.
static constexpr std::string_view buildDateShape = "Aaa d9 9999";

static bool isBuildDate(const std::string& text, std::size_t at) {
    // Callers pass an offset no greater than text.size(); startsWithBanner checks the opening
    // first, which ensures this.
    if (text.size() - at < buildDateShape.size())
        return false;
    for (const char want : buildDateShape) {
        const char got = text[at++];
        // For "Jan  5 2027", J fits 'A', a and n fit 'a', the first space is literal, the second
        // fits 'd', 5 fits '9', and 2027 fits the four 9s.
        const bool fits = want == 'A'   ? got >= 'A' && got <= 'Z'
                          : want == 'a' ? got >= 'a' && got <= 'z'
                          : want == '9' ? got >= '0' && got <= '9'
                          : want == 'd' ? got == ' ' || (got >= '1' && got <= '3')
                                        : got == want;
        if (!fits)
            return false;
    }
    return true;
}

bool startsWithBanner(const std::string& output, std::string* rest) {
    constexpr std::string_view opening = "Utility for archiving Tarrow files [1.20/";
    if (!output.starts_with(opening) || !isBuildDate(output, opening.size()))
        return false;
    const std::size_t second = opening.size() + buildDateShape.size();
    // compare returns non-zero when fewer than 2 characters remain, so a short output fails here.
    if (output.compare(second, 2, "]\n") != 0)
        return false;
    // The second line: anything, but not empty; then the blank line.
    const std::size_t lineEnd = output.find('\n', second + 2);
    // A newline directly at second + 2 would mean an empty second line. The following "\n\n" is
    // that line's end plus the blank line.
    if (lineEnd == std::string::npos || lineEnd == second + 2 || output.compare(lineEnd, 2, "\n\n") != 0)
        return false;
    if (rest != nullptr)
        *rest = output.substr(lineEnd + 2);
    return true;
}

std::string withoutBanner(const ProgramRun& run) {
    std::string rest;
    // On failure the expectation is recorded and rest is returned empty, so the test continues.
    EXPECT_TRUE(startsWithBanner(run.output, &rest)) << run.output;
    return rest;
}

std::pair<std::string, int> runAfterBanner(const std::vector<std::string>& words, const fs::path& where) {
    const ProgramRun run = runZas(words, where);
    return {withoutBanner(run), run.status};
}

bool allocationsBalancedSince(const AllocationCounts& before) {
    // Constructed now, it reads the counters' current values. The test passes when as many
    // allocations as releases happened in between.
    const AllocationCounts after;
    return after.made - before.made == after.released - before.released;
}

bool quickTests() {
    const char* quick = std::getenv("ZAS_TEST_QUICK");
    // Unset, empty, or beginning with '0' means the full run; any other first character, as in
    // "1", means quick.
    return quick != nullptr && *quick != '\0' && *quick != '0';
}
