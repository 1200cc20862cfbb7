// Where the writer puts the archive's bytes: the new file beside the
// archive's name, or the caller's write-at-offset callback.
#pragma once

#include <zas.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

class ArchiveTarget {
public:
    virtual ~ArchiveTarget() = default;

    // Writes count bytes at the position, which moves past them.
    virtual bool write(const unsigned char* bytes, std::size_t count) = 0;
    virtual bool seek(std::uint64_t position) = 0;
    // The archive ends at length for now: what lies past it is no part of it.
    virtual bool cut(std::uint64_t length) = 0;
    // Whether bytes written can be read back, which moving them needs.
    virtual bool readsBack() const noexcept = 0;
    // Moves the bytes in [from, end) down to `to` and cuts the archive after
    // them. Needs readsBack() unless from == to.
    virtual bool moveDown(std::uint64_t from, std::uint64_t to, std::uint64_t end) = 0;
    // Every byte is written and the archive is length bytes long.
    virtual bool complete(std::uint64_t length) = 0;
};

// The archive file, open for update and unbuffered: the writer gathers
// what it writes itself. The file stays the caller's.
class FileTarget final : public ArchiveTarget {
public:
    explicit FileTarget(std::FILE* file) noexcept : m_file(file) {}

    bool write(const unsigned char* bytes, std::size_t count) override {
        return std::fwrite(bytes, 1, count, m_file) == count;
    }
    bool seek(std::uint64_t position) override;
    bool cut(std::uint64_t length) override;
    bool readsBack() const noexcept override { return true; }
    bool moveDown(std::uint64_t from, std::uint64_t to, std::uint64_t end) override;
    bool complete(std::uint64_t) override { return true; }

private:
    std::FILE* m_file;
};

// An archive that goes through the caller's write_at, which is called with
// user for every byte of it and once more with no bytes at its length:
// what was written past that belongs to no archive. release goes with the
// target.
std::unique_ptr<ArchiveTarget> callbackTarget(zas_write_at_fn writeAt, zas_release_fn release, void* user);
