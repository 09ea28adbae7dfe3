// The one seam for the heap blocks the modules take themselves (malloc,
// realloc, yyjson's reader): the plain C calls in every build but the one
// with TESSARO_NATIVE_FAULTS (the coverage build), where a test can make the
// Nth of them, and of operator new's, fail (native_alloc.cpp).
#pragma once

#include <cstddef>
#include <cstdlib>

namespace nanobind {
class module_;
}

namespace ts {

#ifdef TESSARO_NATIVE_FAULTS
// Counts one allocation; true when the armed injector fails it.
bool native_alloc_fails() noexcept;
// Adds _native_alloc_faults(start, stop) to the module.
void register_native_faults(nanobind::module_ &m);
#else
constexpr bool native_alloc_fails() noexcept { return false; }
#endif

inline void *native_malloc(size_t size) noexcept {
    return native_alloc_fails() ? nullptr : std::malloc(size);
}

inline void *native_realloc(void *p, size_t size) noexcept {
    return native_alloc_fails() ? nullptr : std::realloc(p, size);
}

}  // namespace ts
