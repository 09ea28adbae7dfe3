// Growable output buffer of one dumps call, and the per-thread pool of idle
// buffers that lets repeated calls reuse their storage.
#pragma once

#include <cstddef>
#include <cstring>

namespace ts::json {

struct OutputBuffer {
    char *text = nullptr;  // malloc'd storage; null while capacity is 0
    size_t length = 0;
    size_t capacity = 0;
};

// Makes room for n more bytes. False when the storage cannot grow (memory
// ran out, or the size would not fit); the buffer then keeps its old content.
bool try_grow_buffer(OutputBuffer &b, size_t n) noexcept;

// What grow_buffer calls when the storage cannot grow. This layer knows
// nothing of Python: each program that links it defines the hook, the
// extension to set MemoryError where the failure is met (writers.cpp), the
// native driver to count the failures.
void buffer_exhausted() noexcept;

// Out of line: try_grow_buffer, then buffer_exhausted() when it fails.
bool grow_buffer(OutputBuffer &b, size_t n) noexcept;

// After a true return, up to n bytes may be written at text + length.
inline bool reserve(OutputBuffer &b, size_t n) noexcept {
    if (b.capacity - b.length >= n) [[likely]]
        return true;
    return grow_buffer(b, n);
}

// reserve for a caller with a fallback of its own: nothing is reported when
// there is no room.
inline bool try_reserve(OutputBuffer &b, size_t n) noexcept {
    return b.capacity - b.length >= n || try_grow_buffer(b, n);
}

inline bool put_byte(OutputBuffer &b, char c) noexcept {
    if (b.length == b.capacity && !grow_buffer(b, 1)) [[unlikely]]
        return false;
    b.text[b.length++] = c;
    return true;
}

// Writes without a check; the caller has reserved the room.
inline void put_raw(OutputBuffer &b, const char *p, size_t n) noexcept {
    std::memcpy(b.text + b.length, p, n);
    b.length += n;
}

// The most recently pooled buffer of this thread, or an empty one.
OutputBuffer acquire_buffer() noexcept;

// Pools the buffer (up to 4 per thread, each at most 1 MiB) or frees it;
// leaves the caller's copy empty either way.
void release_buffer(OutputBuffer &b) noexcept;

}  // namespace ts::json
