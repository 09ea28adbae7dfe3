// The stack of open containers that dumps and loads walk instead of
// recursing, and the one nesting bound both apply.
#pragma once

#include "../common/native_alloc.hpp"

#include <Python.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace ts::json {

// Open containers of one walk, the root included.
inline constexpr size_t kMaxDepth = 1024;

[[gnu::noinline]] inline bool fail_depth() noexcept {
    PyErr_SetString(PyExc_ValueError, "Maximum JSON nesting depth exceeded");
    return false;
}

// The first Inline frames live in the object, so shallow documents never
// touch the heap; deeper ones move to malloc'd storage that doubles up to
// kMaxDepth. Each frame owns a strong reference in its `container`: the
// frames still open when the stack goes (a walk that failed) are released,
// innermost first.
template <typename Frame, size_t Inline = 16>
class ContainerStack {
    static_assert(std::is_trivially_copyable_v<Frame>, "frames move with memcpy and realloc");
    // The depth is checked only when the storage is full: doubling from
    // Inline must land on kMaxDepth exactly.
    static_assert(kMaxDepth % Inline == 0 && std::has_single_bit(kMaxDepth / Inline));

public:
    ContainerStack() noexcept = default;
    ContainerStack(const ContainerStack &) = delete;
    ContainerStack &operator=(const ContainerStack &) = delete;
    ~ContainerStack() {
        while (size_ != 0)
            Py_DECREF(frames_[--size_].container);
        if (frames_ != inline_)
            std::free(frames_);
    }

    size_t size() const noexcept { return size_; }
    Frame &top() noexcept { return frames_[size_ - 1]; }

    // Room for one more frame: false with ValueError pending at kMaxDepth,
    // or MemoryError.
    bool make_room() noexcept {
        if (size_ < capacity_) [[likely]]
            return true;
        return grow();
    }

    // After make_room(): the slot above the top, which push() then makes
    // the top once the caller has filled it (its container included).
    Frame &next() noexcept { return frames_[size_]; }
    void push() noexcept { ++size_; }

    // The top frame leaves the stack and its reference becomes the caller's;
    // the slot stays intact until the next push.
    Frame &pop() noexcept { return frames_[--size_]; }

private:
    [[gnu::noinline]] bool grow() noexcept {
        if (capacity_ == kMaxDepth)
            return fail_depth();
        size_t cap = capacity_ * 2;
        void *p = frames_ == inline_ ? ts::native_malloc(cap * sizeof(Frame))
                                     : ts::native_realloc(frames_, cap * sizeof(Frame));
        if (!p) {
            PyErr_NoMemory();
            return false;
        }
        if (frames_ == inline_)
            std::memcpy(p, inline_, size_ * sizeof(Frame));
        frames_ = static_cast<Frame *>(p);
        capacity_ = cap;
        return true;
    }

    Frame *frames_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = Inline;
    Frame inline_[Inline];
};

}  // namespace ts::json
