// Crafted archives that every reading surface must answer alike: the zas
// program's extraction, the library's whole reads, streams and tests, the
// Python module and the mount. Each case names one entry (the last of its
// name) and the one answer for it: its bytes, a damaged entry, or an archive
// refused as cut short. Made by the format code alone, so that the Python
// tests can write them through a small program too.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct OneAnswerCase {
    enum class Answer {
        bytes,       // the entry reads as expected
        damaged,     // every read of the entry fails as damaged
        truncated,   // the archive is refused: it ends inside its header or tables
    };

    const char* what;
    const char* file;   // a file name for the archive
    std::string archive;
    const char* member; // the entry's path below the archive's root, with "/"
    std::size_t index;  // its index in the file table
    Answer answer;
    std::string bytes;  // for Answer::bytes
};

std::vector<OneAnswerCase> oneAnswerCases();
