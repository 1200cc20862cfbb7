#include "support/Memory.h"

#include "support/Exception.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

std::atomic<std::int32_t> Z_Memory::sm_iNewCount{0};
std::atomic<std::int32_t> Z_Memory::sm_iDeleteCount{0};
std::atomic<std::size_t> Z_Memory::sm_iLargestSize{0};

namespace {

// The counters are 32-bit as the library declares them; atomic addition
// wraps around instead of overflowing.
void stepCounter(std::atomic<std::int32_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

// Blocks this large are the ones used whole: read-ahead rings, output
// buffers, tables, the vectors of a plan. Their pages are made present in
// one call instead of one fault per page on first touch: in a virtual
// machine a fault costs far more than mapping the page in a batch (about
// 10 us against 0.6 us a page, measured), and packing 3,000 small files
// took about 1,100 faults, a tenth of its processor time.
constexpr std::size_t kPrefaultSize = 64 << 10;

void prefault(void* block, std::size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t from = (start + page - 1) & ~(page - 1);
    const std::uintptr_t to = (start + size) & ~(page - 1);
    // Kernels before 5.14 refuse the advice: the pages then come on first
    // touch, as without it. The contents do not change.
    if (to > from)
        (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)block;
    (void)size;
#endif
}

} // namespace

void* Z_Memory::allocateBytes(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr && size >= kPrefaultSize)
        prefault(block, size);
    if (block != nullptr) {
        stepCounter(sm_iNewCount);
        std::size_t largest = sm_iLargestSize.load(std::memory_order_relaxed);
        while (size > largest && !sm_iLargestSize.compare_exchange_weak(largest, size, std::memory_order_relaxed)) {
        }
    }
    return block;
}

void Z_Memory::freeBytes(void* block) {
    if (block == nullptr)
        return;
    std::free(block);
    stepCounter(sm_iDeleteCount);
}

void raiseAllocationFailure() {
    throw Z_MemoryException_Allocation();
}

ByteBuffer::ByteBuffer(std::size_t size)
    : m_data(static_cast<unsigned char*>(Z_Memory::allocateBytes(size))), m_size(size) {
    if (m_data == nullptr)
        raiseAllocationFailure();
}

ByteBuffer::~ByteBuffer() {
    release();
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept : m_data(other.m_data), m_size(other.m_size) {
    other.m_data = nullptr;
    other.m_size = 0;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        release();
        m_data = other.m_data;
        m_size = other.m_size;
        other.m_data = nullptr;
        other.m_size = 0;
    }
    return *this;
}

void ByteBuffer::release() noexcept {
    Z_Memory::freeBytes(m_data);
    m_data = nullptr;
    m_size = 0;
}
