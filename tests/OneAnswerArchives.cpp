/*
 * Builds the crafted archives in memory with the format code alone. Each Entry becomes one
 * file-table record plus its data-area bytes. archiveOf joins the catalogue from buildCatalogue
 * with those bytes, laid out in entry order. Compressed data comes either from the real encoder
 * (block) or from a hand-written coded stream behind a real header (rawBlock). The truncation
 * cases are prefixes of the sound archive, so they differ from it only in length.
 */
#include "OneAnswerArchives.h"

#include "archive/Format.h"
#include "archive/Lzss.h"

#include <cstdint>
#include <utility>

namespace {

using Answer = OneAnswerCase::Answer;

// The sizes and storage are written to the table as given and need not match stored, which lets a
// case make claims that the data cannot back.
struct Entry {
    std::string name;
    std::uint32_t size;
    std::uint32_t storedSize;
    std::uint32_t storage;
    std::string stored; // the bytes in the data area, whatever the sizes say
};

// A stored entry that tells the truth: both sizes are the content's length.
Entry storedEntry(const std::string& name, const std::string& content) {
    const auto size = static_cast<std::uint32_t>(content.size());
    return {name, size, size, kStorageStored, content};
}

// A fresh LzssContext per call, so each block is encoded on its own. The buffer starts at the
// worst-case size and is then cut to the length encodeBlock returns.
std::string block(const std::string& content) {
    LzssContext context;
    std::string coded(static_cast<std::size_t>(worstCaseBlockSize(content.size())), '\0');
    coded.resize(static_cast<std::size_t>(encodeBlock(context, reinterpret_cast<const unsigned char*>(content.data()),
                                                      reinterpret_cast<unsigned char*>(coded.data()),
                                                      static_cast<std::uint32_t>(content.size()))));
    return coded;
}

// A block of the given coded stream and unpacked size.
std::string rawBlock(const std::string& stream, std::uint32_t unpacked) {
    // The header's unpacked field is taken from the caller, so it may claim more bytes than the
    // stream yields.
    const auto header = lzssBlockHeader(unpacked, static_cast<std::uint32_t>(stream.size()));
    return std::string(header.begin(), header.end()) + stream;
}

// The stored size is always the coded length, so the entry's bytes are all present, while size is
// whatever the caller claims.
Entry compressedEntry(const std::string& name, std::uint32_t size, const std::string& coded) {
    return {name, size, static_cast<std::uint32_t>(coded.size()), kStorageCompressed, coded};
}

// Every entry in the top directory "\".
std::string archiveOf(const std::vector<Entry>& entries) {
    // The data area is the concatenation of each entry's stored bytes, in the same order as the
    // file table.
    zvector<FileEntry> files;
    std::string data;
    for (const Entry& entry : entries) {
        FileEntry file;
        file.name = zs(entry.name.c_str(), entry.name.size());
        file.size = entry.size;
        file.storedSize = entry.storedSize;
        file.storage = entry.storage;
        files.push_back(file);
        data += entry.stored;
    }
    zvector<DirEntry> dirs(1);
    // One directory, "\", at index 0.
    dirs[0].name = zs(1, '\\');
    ArchiveHeader header;
    // A fixed key, so that every run builds the same bytes.
    header.key = 0x0DDC0DE5u;
    const ByteBuffer catalogue = buildCatalogue(header, files, dirs);
    return std::string(reinterpret_cast<const char*>(catalogue.data()), catalogue.size()) + data;
}

} // namespace

std::vector<OneAnswerCase> oneAnswerCases() {
    std::string text;
    // Line numbers cycle through 0..96, so the text repeats and compresses. The loop stops at the
    // first length of at least 20000, a little past it.
    for (int i = 0; text.size() < 20000; ++i)
        text += "line " + std::to_string(i % 97) + " of the harbour map\n";
    const std::string sound = archiveOf({storedEntry("plain.txt", "hello, world"),
                                         compressedEntry("packed.txt", static_cast<std::uint32_t>(text.size()), block(text))});

    std::vector<OneAnswerCase> cases;
    // packed.txt is the second table entry, hence index 1.
    cases.push_back({"a sound archive", "sound.zas", sound, "packed.txt", 1, Answer::bytes, text});

    // The entry before leaves its last bytes in the ring's tail (4078..):
    // a whole extraction would find them there, a read of the entry alone
    // would not. The block's first item copies 10 bytes from 4078.
    const std::string run(40, 'P');
    // tail.bin's header records 10 unpacked bytes, matching its table size, so the damage shows
    // only when the match reads the tail.
    cases.push_back({"a block whose first item copies from the ring's unwritten tail", "tail.zas",
                     archiveOf({compressedEntry("first.txt", 40, block(run)),
                                compressedEntry("tail.bin", 10, rawBlock(std::string("\x00\xEE\xF7", 3), 10))}),
                     "tail.bin", 1, Answer::damaged, {}});

    // Both sizes claim 0xFFFFFFFF while the data area holds only 3 bytes.
    cases.push_back({"a stored entry that claims 4 GiB", "huge-stored.zas",
                     archiveOf({{"huge.bin", 0xFFFFFFFFu, 0xFFFFFFFFu, kStorageStored, "abc"}}), "huge.bin", 0,
                     Answer::damaged, {}});
    // A real 3-byte block whose table size claims 0xFFFFFFFF.
    const std::string small = block("abc");
    cases.push_back({"a compressed entry that claims 4 GiB", "huge-packed.zas",
                     archiveOf({compressedEntry("huge.pak", 0xFFFFFFFFu, small)}), "huge.pak", 0, Answer::damaged,
                     {}});

    // Sizes that agree and bytes all present: only decoding finds that the
    // stream yields 3 bytes of the 10 recorded.
    cases.push_back({"a name stored twice, the last copy damaged", "twice.zas",
                     archiveOf({storedEntry("twice.txt", "the good copy"),
                                compressedEntry("twice.txt", 10, rawBlock("\x07" "abc", 10))}),
                     "twice.txt", 1, Answer::damaged, {}});

    // Index 0 refers to plain.txt in the uncut archive.
    cases.push_back({"cut inside its header", "cut-header.zas", sound.substr(0, 30), "plain.txt", 0,
                     Answer::truncated, {}});
    cases.push_back({"cut inside its tables", "cut-tables.zas", sound.substr(0, 50), "plain.txt", 0,
                     Answer::truncated, {}});
    return cases;
}
