// Opens an archive, checks its header and loads its two tables: the
// catalogue that listing, reading and extraction walk. The source (a file,
// memory or callbacks) stays open for the entries' bytes, which are read at
// offsets, so that one reader may serve several threads.
#pragma once

#include "archive/Format.h"
#include "platform/Platform.h"
#include "read/Source.h"
#include "support/Memory.h"

#include <cstdint>
#include <cstdio>
#include <memory>

// Files in file-table order; duplicates are kept.
using FileList = zvector<FileEntry>;
// Directory index -> entry: the i-th entry of the directory table under i.
using DirectoryMap = zmap<std::int32_t, DirEntry>;

// Reads the 44-byte header at the start of the open file and checks it:
// ZAS_OK, ZAS_E_NOT_ARCHIVE (also a file too short for the magic),
// ZAS_E_TRUNCATED (the magic, but the file ends inside the header) or
// ZAS_E_VERSION. header holds what was read either way, zero past the end.
int readArchiveHeader(std::FILE* file, ArchiveHeader& header);
// The same for the first got bytes of an archive, at raw (unscrambled in
// place; zero past got).
int checkArchiveHeader(unsigned char (&raw)[kHeaderSize], std::size_t got, ArchiveHeader& header);

class ArchiveReader {
public:
    // ZAS_OK, or ZAS_E_OPEN (not a regular file, or it cannot be opened),
    // ZAS_E_NOT_ARCHIVE, ZAS_E_TRUNCATED (the file ends inside the header
    // or the tables), ZAS_E_VERSION, ZAS_E_DAMAGED. Never reads the data
    // area. On failure the reader holds nothing (but header() still tells
    // what the header said, for ZAS_E_VERSION and ZAS_E_TRUNCATED).
    int open(const zs& path);
    // The same for an archive read from source, which the reader keeps (and
    // drops on failure). ZAS_E_READ when the source could not be read;
    // where it ends before its length, it is taken to end there.
    int open(std::unique_ptr<ArchiveSource> source);
    const ArchiveHeader& header() const noexcept { return m_header; }
    const FileList& files() const noexcept { return m_files; }
    const DirectoryMap& dirs() const noexcept { return m_dirs; }
    // The directory entry of a file, or null when its index names none.
    const DirEntry* directoryOf(const FileEntry& file) const;

    std::uint64_t length() const noexcept { return m_length; }
    std::uint64_t dataStart() const noexcept {
        return kHeaderSize + static_cast<std::uint64_t>(m_header.fileTableSize) + m_header.dirTableSize;
    }
    // Where file i's stored bytes begin: entries hold no offsets, each
    // follows the one before it.
    std::uint64_t offsetOf(std::size_t i) const noexcept { return m_offsets[i]; }

    // The open archive file, for reads at offsets and copies inside the
    // system only; null when the archive is not read from a file.
    std::FILE* file() const noexcept { return m_file; }
    // Exactly count bytes at offset: a file is read directly, anything else
    // through its source.
    bool readAt(std::uint64_t offset, void* buffer, std::size_t count) const {
        return m_file != nullptr ? ::readAt(m_file, offset, buffer, count) : m_source->readAt(offset, buffer, count);
    }
    // Whether the file still has the size and last-write time it had when it
    // was opened; an archive in memory or behind callbacks always has.
    bool unchanged() const;

private:
    // Reads the header and the tables from m_source.
    int load();

    std::unique_ptr<ArchiveSource> m_source;
    std::FILE* m_file = nullptr; // m_source's file, if it has one
    std::uint64_t m_length = 0;
    ArchiveHeader m_header;
    FileList m_files;
    DirectoryMap m_dirs;
    zvector<std::uint64_t> m_offsets;
};
