// Where an archive's bytes come from: a file, a block of memory or the
// caller's read-at-offset callback. The reader, its streams and extraction
// read through one of these; every read is at an offset, never through a
// shared position, so that one source may serve several threads.
#pragma once

#include <zas.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

// The caller's release callback, called exactly once: when its owner goes,
// whatever happened before.
class ReleaseCall {
public:
    ReleaseCall() noexcept = default;
    ReleaseCall(zas_release_fn release, void* user) noexcept : m_release(release), m_user(user) {}
    ~ReleaseCall() {
        if (m_release != nullptr)
            m_release(m_user);
    }
    ReleaseCall(ReleaseCall&& other) noexcept : m_release(other.m_release), m_user(other.m_user) {
        other.m_release = nullptr;
    }
    ReleaseCall& operator=(ReleaseCall&&) = delete;
    ReleaseCall(const ReleaseCall&) = delete;
    ReleaseCall& operator=(const ReleaseCall&) = delete;

private:
    zas_release_fn m_release = nullptr;
    void* m_user = nullptr;
};

class ArchiveSource {
public:
    virtual ~ArchiveSource() = default;

    // The archive's length in bytes.
    virtual std::uint64_t length() const noexcept = 0;
    // Reads up to count bytes at offset: got is fewer only where the
    // archive's bytes end. False when reading failed.
    virtual bool read(std::uint64_t offset, void* buffer, std::size_t count, std::size_t& got) const = 0;
    // Exactly count bytes at offset: false when reading failed or the
    // archive ended first.
    virtual bool readAt(std::uint64_t offset, void* buffer, std::size_t count) const {
        std::size_t got = 0;
        return read(offset, buffer, count, got) && got == count;
    }
    // Whether the archive is as it was when it was opened.
    virtual bool unchanged() const { return true; }
    // The open file, for copies inside the system and the fast path of
    // readAt; null when the bytes are not in a file.
    virtual std::FILE* file() const noexcept { return nullptr; }
};

// The archive file at path, opened as a regular file only (a fifo is
// refused without waiting on it). Null when it cannot be opened.
std::unique_ptr<ArchiveSource> openFileSource(const char* path);
// size bytes at data, which stay valid and unchanged while the source lives.
std::unique_ptr<ArchiveSource> memorySource(const void* data, std::size_t size, ReleaseCall release);
// size bytes read through readAt.
std::unique_ptr<ArchiveSource> callbackSource(zas_read_at_fn readAt, void* user, std::uint64_t size,
                                              ReleaseCall release);
