// Output buffer growth and the per-thread pool of idle buffers.
#include "buffer.hpp"

#include "../common/native_alloc.hpp"

#include <cstdint>
#include <cstdlib>

namespace ts::json {

namespace {

constexpr size_t kInitialCapacity = 512;
constexpr size_t kMaxPooledCapacity = static_cast<size_t>(1) << 20;
constexpr size_t kPoolSlots = 4;

// Idle buffers of one thread, last in first out. The destructor runs when
// the thread ends.
struct BufferPool {
    OutputBuffer slots[kPoolSlots];
    size_t count = 0;

    ~BufferPool() {
        for (size_t i = 0; i < count; ++i)
            std::free(slots[i].text);
        count = 0;
    }
};

thread_local BufferPool t_pool;

}  // namespace

bool try_grow_buffer(OutputBuffer &b, size_t n) noexcept {
    // Compared by subtraction, because length + n could wrap around and pass as a small size.
    if (n > SIZE_MAX - b.length)
        return false;
    size_t required = b.length + n;
    if (required <= b.capacity)
        return true;
    // An empty buffer asked for 600 bytes starts at 512 and doubles once to 1024.
    size_t cap = b.capacity ? b.capacity : kInitialCapacity;
    while (cap < required) {
        // Above this bound doubling would wrap to 0 and the loop would never end.
        if (cap > static_cast<size_t>(INT64_MAX))
            return false;
        cap *= 2;
    }
    // The result goes to p first, so on failure b still points at its old storage.
    void *p = native_realloc(b.text, cap);
    if (!p)
        return false;
    b.text = static_cast<char *>(p);
    b.capacity = cap;
    return true;
}

bool grow_buffer(OutputBuffer &b, size_t n) noexcept {
    if (try_grow_buffer(b, n))
        return true;
    buffer_exhausted();
    return false;
}

OutputBuffer acquire_buffer() noexcept {
    BufferPool &pool = t_pool;
    if (pool.count == 0)
        return OutputBuffer{};
    OutputBuffer b = pool.slots[--pool.count];
    // The caller now owns the storage, so the slot must not keep a second pointer to it.
    pool.slots[pool.count] = OutputBuffer{};
    return b;
}

void release_buffer(OutputBuffer &b) noexcept {
    BufferPool &pool = t_pool;
    // An empty buffer would waste a slot. Eleven doublings of 512 give 1 MiB, still pooled; 2 MiB
    // is freed.
    if (b.capacity != 0 && b.capacity <= kMaxPooledCapacity && pool.count < kPoolSlots) {
        b.length = 0;
        pool.slots[pool.count++] = b;
    } else {
        std::free(b.text);
    }
    b = OutputBuffer{};
}

}  // namespace ts::json
