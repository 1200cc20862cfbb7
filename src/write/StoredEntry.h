// File entries copied from another archive as they are stored. The writer
// knows the archive they come from only through this interface: the API
// layer implements it over its reader, holding that archive for as long as
// the writer holds the source.
#pragma once

#include "archive/Format.h"
#include "archive/Lzss.h"
#include "support/Memory.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// An entry's decoded bytes, front to back. read() returns a negative number
// when the entry turns out damaged or cannot be read, 0 at its end.
class DecodedEntry : public LzssSource {
public:
    virtual ~DecodedEntry() = default;
};

// The archive copied entries come from. Used on the writer's thread only.
class StoredEntrySource {
public:
    virtual ~StoredEntrySource() = default;

    // Whether the archive is still as it was when its entries were recorded.
    virtual bool unchanged() const = 0;
    // count of entry index's stored bytes, from offset within them; false
    // when they could not all be read.
    virtual bool readStored(std::uint64_t index, std::uint64_t offset, unsigned char* buffer,
                            std::size_t count) const = 0;
    // The entry decoded, for a copy stored in another way than its own.
    virtual std::unique_ptr<DecodedEntry> decoded(std::uint64_t index) const = 0;
    // Its path in that archive, as events name it.
    virtual const char* pathOf(std::uint64_t index) const = 0;
    // Whether the entry can be copied as far as cheap checks tell: its
    // table's sizes agree with its storage and its block's header, and its
    // bytes lie within the archive.
    virtual bool sound(std::uint64_t index) const = 0;
};

// One entry of a source, as its table records it.
struct StoredEntry {
    std::shared_ptr<const StoredEntrySource> source;
    std::uint64_t index = 0;
    std::uint32_t size = 0;
    std::uint32_t storedSize = 0;
    std::uint32_t storage = kStorageStored; // or kStorageCompressed
    ArchiveDate date;
    // Whether sound() held when it was recorded; if not asked then, the
    // writer asks before it writes anything.
    bool checked = true;
};
