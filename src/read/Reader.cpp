#include "read/Reader.h"

#include "archive/Scramble.h"

#include <zas.h>

#include <cstring>
#include <limits>

namespace {

// How reading a table went.
enum class TableRead { read, failed, cut };

// Reads one table of exactly size bytes at offset and unscrambles it in
// place. Each table is unscrambled by a call of its own, starting afresh.
TableRead readTable(const ArchiveSource& source, std::uint64_t offset, std::uint32_t size, std::uint32_t key,
                    ByteBuffer& table) {
    table = ByteBuffer(size);
    std::size_t got = 0;
    if (size != 0 && !source.read(offset, table.data(), size, got))
        return TableRead::failed;
    if (size != 0 && got != size)
        return TableRead::cut;
    unscrambleBytes(table.data(), static_cast<std::int32_t>(size), static_cast<std::int32_t>(key));
    return TableRead::read;
}

} // namespace

int checkArchiveHeader(unsigned char (&raw)[kHeaderSize], std::size_t got, ArchiveHeader& header) {
    // A short archive leaves the rest of the header zero, so anything under
    // four bytes fails the magic check.
    header = unscrambleHeader(raw);
    if (!hasArchiveMagic(header))
        return ZAS_E_NOT_ARCHIVE;
    // Before the version: what a cut header seems to say is the zeros that
    // stand for its missing bytes.
    if (got < kHeaderSize)
        return ZAS_E_TRUNCATED;
    if (header.versionBits != kVersionBits)
        return ZAS_E_VERSION;
    return ZAS_OK;
}

int readArchiveHeader(std::FILE* file, ArchiveHeader& header) {
    unsigned char raw[kHeaderSize] = {};
    const std::size_t got = std::fread(raw, 1, sizeof raw, file);
    return checkArchiveHeader(raw, got, header);
}

int ArchiveReader::open(const zs& path) {
    std::unique_ptr<ArchiveSource> source = openFileSource(path.c_str());
    if (source == nullptr) {
        open(std::unique_ptr<ArchiveSource>());
        return ZAS_E_OPEN;
    }
    // A file whose tables cannot be read is damaged, as it always was.
    const int status = open(std::move(source));
    return status == ZAS_E_READ ? ZAS_E_DAMAGED : status;
}

int ArchiveReader::open(std::unique_ptr<ArchiveSource> source) {
    m_files.clear();
    m_dirs.clear();
    m_offsets.clear();
    m_source = std::move(source);
    m_file = nullptr;
    m_length = 0;
    m_header = ArchiveHeader{};
    if (m_source == nullptr)
        return ZAS_E_OPEN;
    const int status = load();
    if (status != ZAS_OK) {
        m_files.clear();
        m_dirs.clear();
        m_source.reset();
        return status;
    }
    m_file = m_source->file();
    return ZAS_OK;
}

int ArchiveReader::load() {
    m_length = m_source->length();
    unsigned char raw[kHeaderSize] = {};
    std::size_t got = 0;
    if (!m_source->read(0, raw, sizeof raw, got))
        return ZAS_E_READ;
    if (const int status = checkArchiveHeader(raw, got, m_header); status != ZAS_OK)
        return status;

    // Every size below comes from the archive: check it against the archive's
    // length before anything is allocated from it.
    constexpr auto kLargestTable = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
    if (m_header.fileCount < 0 || m_header.dirCount < 0 || m_header.fileTableSize > kLargestTable ||
        m_header.dirTableSize > kLargestTable)
        return ZAS_E_DAMAGED;
    if (dataStart() > m_length)
        return ZAS_E_TRUNCATED;
    ByteBuffer table;
    switch (readTable(*m_source, kHeaderSize, m_header.fileTableSize, m_header.key, table)) {
    case TableRead::read: break;
    case TableRead::failed: return ZAS_E_READ;
    case TableRead::cut: return ZAS_E_TRUNCATED;
    }
    if (!parseFileTable(table.data(), table.size(), m_header.fileCount, m_files))
        return ZAS_E_DAMAGED;
    switch (readTable(*m_source, kHeaderSize + std::uint64_t{m_header.fileTableSize}, m_header.dirTableSize,
                      m_header.key, table)) {
    case TableRead::read: break;
    case TableRead::failed: return ZAS_E_READ;
    case TableRead::cut: return ZAS_E_TRUNCATED;
    }
    if (!parseDirTable(table.data(), table.size(), m_header.dirCount, m_dirs))
        return ZAS_E_DAMAGED;

    m_offsets.reserve(m_files.size());
    std::uint64_t offset = dataStart();
    for (const FileEntry& file : m_files) {
        m_offsets.push_back(offset);
        offset += file.storedSize;
    }
    return ZAS_OK;
}

const DirEntry* ArchiveReader::directoryOf(const FileEntry& file) const {
    const auto found = m_dirs.find(static_cast<std::int32_t>(file.dirIndex));
    return found == m_dirs.end() ? nullptr : &found->second;
}

bool ArchiveReader::unchanged() const {
    return m_source != nullptr && m_source->unchanged();
}
