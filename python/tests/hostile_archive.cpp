// Writes archives that no writer makes, for the Python tests; the names come
// straight from the format code, since the library's writer refuses every
// one of them.
//
//   zas_hostile_archive OUTPUT         names that lead out of the destination
//                                      or that packing refuses, beside one
//                                      file that extracts normally
//   zas_hostile_archive OUTPUT names   stored paths of every odd form, and
//                                      usual names they could be taken for
#include "archive/Format.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Item {
    const char* directory; // null: a directory index that names no entry
    const char* name;
    const char* content;
};

struct Archive {
    std::vector<const char*> directories;
    std::vector<Item> items;
};

const Archive kHostile = {
    {"\\", "\\..\\", "\\ok\\", "\\ok\\..\\..\\"},
    {
        {"\\..\\", "escape.txt", "out"},    // a directory above the destination
        {"\\", "..", "dots"},               // a file named ..
        {"\\ok\\..\\..\\", "up.txt", "up"}, // climbs back out through a safe level
        {"\\ok\\", "a/b", "slash"},         // a forward slash inside a name
        {nullptr, "lost.txt", "lost"},      // no directory entry at all
        {"\\ok\\", "fine.txt", "fine"},
    },
};

const Archive kOddNames = {
    {"\\", "\\\\tmp\\", "\\tmp\\", "ok\\", "\\ok\\", "\\ok\\a\\", "\\ok\\..\\..\\", "", "?\\"},
    {
        {"\\\\tmp\\", "evil.txt", "empty level"},  // "\\tmp\evil.txt"
        {"\\tmp\\", "evil.txt", "usual tmp"},      // "\tmp\evil.txt"
        {"ok\\", "fine.txt", "no leading"},        // "ok\fine.txt"
        {"\\ok\\", "fine.txt", "usual ok"},        // "\ok\fine.txt"
        {nullptr, "lost.txt", "no directory"},     // "lost.txt"
        {"\\", "lost.txt", "usual lost"},          // "\lost.txt"
        {"", "lost.txt", "empty directory"},       // "lost.txt" again: the same path
        {"?\\", "lost.txt", "question"},           // "?\lost.txt"
        {"\\ok\\..\\..\\", "up.txt", "dot dot"},   // "\ok\..\..\up.txt"
        {"\\ok\\", "a/b", "slash"},                // "\ok\a/b"
        {"\\ok\\a\\", "b", "usual a b"},           // "\ok\a\b"
        {"\\ok\\", "", "unnamed"},                 // "\ok\"
        {"\\ok\\", "twice.txt", "first twice"},    // a duplicate: the name leads to
        {"\\ok\\", "twice.txt", "second twice"},   // the second
        {"\\ok\\", "Twice.txt", "other case"},
    },
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 3 && std::strcmp(argv[2], "names") == 0)) {
        std::fprintf(stderr, "usage: zas_hostile_archive OUTPUT [names]\n");
        return 2;
    }
    const Archive& archive = argc == 3 ? kOddNames : kHostile;

    zvector<DirEntry> dirs;
    for (const char* name : archive.directories) {
        DirEntry entry;
        entry.name = name;
        entry.index = static_cast<std::uint32_t>(dirs.size());
        dirs.push_back(entry);
    }
    zvector<FileEntry> files;
    std::string data;
    for (const Item& item : archive.items) {
        FileEntry file;
        file.name = item.name;
        file.size = file.storedSize = static_cast<std::uint32_t>(std::string(item.content).size());
        file.dirIndex = 99;
        for (std::size_t i = 0; item.directory != nullptr && i < dirs.size(); ++i)
            if (dirs[i].name == item.directory)
                file.dirIndex = static_cast<std::uint32_t>(i);
        files.push_back(file);
        data += item.content;
    }
    ArchiveHeader header;
    header.key = 0x5A17C0DEu;
    const ByteBuffer catalogue = buildCatalogue(header, files, dirs);

    std::FILE* output = std::fopen(argv[1], "wb");
    if (output == nullptr)
        return 1;
    const bool written = std::fwrite(catalogue.data(), 1, catalogue.size(), output) == catalogue.size() &&
                         std::fwrite(data.data(), 1, data.size(), output) == data.size();
    return std::fclose(output) == 0 && written ? 0 : 1;
}
