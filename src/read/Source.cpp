/*
 * Implements the three kinds of archive source (an open regular file, a caller's block of memory
 * and a caller's read-at-offset callback) and the functions that build them. Each read clamps the
 * requested count to the length fixed when the source was made, so a read at or past the end
 * succeeds with nothing got. The file source also records the file's size and last-write time at
 * open so that later changes can be detected. The memory and callback sources own a ReleaseCall,
 * which runs the caller's release callback when the source is destroyed.
 */
#include "read/Source.h"

#include "platform/Platform.h"
#include "platform/Stream.h"

#include <algorithm>
#include <cstring>

namespace {

class FileSource final : public ArchiveSource {
public:
    FileSource(Stream file, std::uint64_t length, const FileIdentity& identity)
        : m_file(std::move(file)), m_length(length), m_identity(identity) {}

    std::uint64_t length() const noexcept override { return m_length; }
    bool read(std::uint64_t offset, void* buffer, std::size_t count, std::size_t& got) const override {
        got = 0;
        // Nothing is left past the end: success with got 0, not a failure.
        if (offset >= m_length)
            return true;
        // Example: length 100, offset 90, count 20 gives wanted 10.
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(count, m_length - offset));
        if (!::readAt(m_file.get(), offset, buffer, wanted))
            return false;
        got = wanted;
        return true;
    }
    // Reads the file directly, without clamping to m_length.
    bool readAt(std::uint64_t offset, void* buffer, std::size_t count) const override {
        return ::readAt(m_file.get(), offset, buffer, count);
    }
    // A failed query of the open file counts as changed, as does any difference in size or
    // last-write time.
    bool unchanged() const override {
        FileIdentity now;
        return identifyOpenFile(m_file.get(), now) && now.size == m_identity.size &&
               now.lastWrite == m_identity.lastWrite;
    }
    std::FILE* file() const noexcept override { return m_file.get(); }

private:
    Stream m_file;
    std::uint64_t m_length;
    FileIdentity m_identity;
};

class MemorySource final : public ArchiveSource {
public:
    MemorySource(const void* data, std::size_t size, ReleaseCall release)
        : m_data(static_cast<const unsigned char*>(data)), m_size(size), m_release(std::move(release)) {}

    std::uint64_t length() const noexcept override { return m_size; }
    bool read(std::uint64_t offset, void* buffer, std::size_t count, std::size_t& got) const override {
        // The same clamping as the file source; a memory read cannot fail.
        got = offset >= m_size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(count, m_size - offset));
        if (got != 0)
            std::memcpy(buffer, m_data + offset, got);
        return true;
    }

private:
    const unsigned char* m_data;
    std::size_t m_size;
    ReleaseCall m_release;
};

class CallbackSource final : public ArchiveSource {
public:
    CallbackSource(zas_read_at_fn readAt, void* user, std::uint64_t size, ReleaseCall release)
        : m_readAt(readAt), m_user(user), m_size(size), m_release(std::move(release)) {}

    std::uint64_t length() const noexcept override { return m_size; }
    // One call, never past the archive's length: the callback reads short
    // only at the archive's end. One that claims more than was asked for has
    // failed.
    bool read(std::uint64_t offset, void* buffer, std::size_t count, std::size_t& got) const override {
        got = 0;
        // An empty request returns without calling the callback.
        if (offset >= m_size || count == 0)
            return true;
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(count, m_size - offset));
        std::size_t read = 0;
        // A nonzero return or a claim beyond wanted is a failure; a shorter read is accepted as
        // the archive's end.
        if (m_readAt(m_user, offset, buffer, wanted, &read) != 0 || read > wanted)
            return false;
        got = read;
        return true;
    }

private:
    zas_read_at_fn m_readAt;
    void* m_user;
    std::uint64_t m_size;
    ReleaseCall m_release;
};

} // namespace

std::unique_ptr<ArchiveSource> openFileSource(const char* path) {
    std::int64_t length = 0;
    Stream file(openRegularFile(path, length));
    FileIdentity identity;
    // The identity is taken right after opening, so unchanged() compares against the file as it
    // was opened; a file whose identity cannot be read is refused.
    if (!file.isOpen() || !identifyOpenFile(file.get(), identity))
        return nullptr;
    return std::make_unique<FileSource>(std::move(file), static_cast<std::uint64_t>(length), identity);
}

std::unique_ptr<ArchiveSource> memorySource(const void* data, std::size_t size, ReleaseCall release) {
    return std::make_unique<MemorySource>(data, size, std::move(release));
}

std::unique_ptr<ArchiveSource> callbackSource(zas_read_at_fn readAt, void* user, std::uint64_t size,
                                              ReleaseCall release) {
    return std::make_unique<CallbackSource>(readAt, user, size, std::move(release));
}
