/*
 * Implements the two archive targets. The file target seeks and truncates the caller's file, and
 * shifts a range of it down in chunks. The callback target keeps its own write position, passes
 * each write to the caller's write-at function, and ends with a zero-byte call at the archive's
 * length.
 */
#include "write/ArchiveTarget.h"

#include "platform/Platform.h"
#include "support/Memory.h"

#include <algorithm>

namespace {

// Chunk for moving the data area when the tables came out shorter.
constexpr std::size_t kMoveChunkSize = 1 << 20;

// This target cannot read back, so moveDown succeeds only when nothing has to move.
class CallbackTarget final : public ArchiveTarget {
public:
    CallbackTarget(zas_write_at_fn writeAt, zas_release_fn release, void* user) noexcept
        : m_writeAt(writeAt), m_release(release), m_user(user) {}
    ~CallbackTarget() override {
        if (m_release != nullptr)
            m_release(m_user);
    }
    CallbackTarget(const CallbackTarget&) = delete;
    CallbackTarget& operator=(const CallbackTarget&) = delete;

    bool write(const unsigned char* bytes, std::size_t count) override {
        // An empty write skips the callback, so the only zero-byte call is the one complete makes.
        if (count == 0)
            return true;
        if (m_writeAt(m_user, m_position, bytes, count) != 0)
            return false;
        m_position += count;
        return true;
    }
    bool seek(std::uint64_t position) override {
        m_position = position;
        return true;
    }
    // The caller learns the length at the end.
    bool cut(std::uint64_t) override { return true; }
    bool readsBack() const noexcept override { return false; }
    bool moveDown(std::uint64_t from, std::uint64_t to, std::uint64_t) override { return from == to; }
    bool complete(std::uint64_t length) override {
        // The count is 0, so no byte is written: the offset alone gives the archive's length.
        static const unsigned char nothing = 0;
        return m_writeAt(m_user, length, &nothing, 0) == 0;
    }

private:
    zas_write_at_fn m_writeAt;
    zas_release_fn m_release;
    void* m_user;
    std::uint64_t m_position = 0;
};

} // namespace

bool FileTarget::seek(std::uint64_t position) {
    return seekFile(m_file, position);
}

bool FileTarget::cut(std::uint64_t length) {
    return truncateFile(m_file, length);
}

bool FileTarget::moveDown(std::uint64_t from, std::uint64_t to, std::uint64_t end) {
    if (from == to)
        return true;
    // Each chunk is read at position and written (from - to) lower, front to back, which is sound
    // because the destination lies below. For example, from 100, to 40, end 300: bytes 100..299
    // land at 40..239, then the file is cut at 240.
    ByteBuffer chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kMoveChunkSize, end - from)));
    for (std::uint64_t position = from; position < end;) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - position));
        if (!seekFile(m_file, position) || std::fread(chunk.data(), 1, length, m_file) != length ||
            !seekFile(m_file, position - (from - to)) || std::fwrite(chunk.data(), 1, length, m_file) != length)
            return false;
        position += length;
    }
    return truncateFile(m_file, end - (from - to));
}

std::unique_ptr<ArchiveTarget> callbackTarget(zas_write_at_fn writeAt, zas_release_fn release, void* user) {
    try {
        // If construction throws, no target exists whose destructor would call release, so it is
        // called here.
        return std::make_unique<CallbackTarget>(writeAt, release, user);
    } catch (...) {
        // Released all the same, once.
        if (release != nullptr)
            release(user);
        throw;
    }
}
