// Writes the crafted archives that every reading surface must answer alike
// (tests/OneAnswerArchives.h) into a directory, for the Python tests, with
// a table of what each must give: one line per archive, fields separated by
// tabs, the archive's file name, the entry's name and index, the answer
// (bytes, damaged, truncated) and, for bytes, the entry's bytes in hex.
//
//   zas_one_answer_archives DIRECTORY
#include "OneAnswerArchives.h"

#include <cstdio>
#include <string>

namespace {

bool writeFile(const std::string& path, const std::string& bytes) {
    std::FILE* output = std::fopen(path.c_str(), "wb");
    if (output == nullptr)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), output) == bytes.size();
    return std::fclose(output) == 0 && written;
}

const char* answerName(OneAnswerCase::Answer answer) {
    switch (answer) {
    case OneAnswerCase::Answer::bytes: return "bytes";
    case OneAnswerCase::Answer::damaged: return "damaged";
    case OneAnswerCase::Answer::truncated: return "truncated";
    }
    return "";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zas_one_answer_archives DIRECTORY\n");
        return 2;
    }
    const std::string directory = std::string(argv[1]) + "/";
    std::string table;
    for (const OneAnswerCase& c : oneAnswerCases()) {
        if (!writeFile(directory + c.file, c.archive))
            return 1;
        table += std::string(c.file) + "\t" + c.member + "\t" + std::to_string(c.index) + "\t" +
                 answerName(c.answer) + "\t";
        static const char digits[] = "0123456789abcdef";
        for (const unsigned char byte : c.bytes) {
            table += digits[byte >> 4];
            table += digits[byte & 15];
        }
        table += "\t" + std::string(c.what) + "\n";
    }
    return writeFile(directory + "cases.tsv", table) ? 0 : 1;
}
