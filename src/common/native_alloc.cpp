// The allocation-failure injector of the coverage build (TESSARO_NATIVE_FAULTS):
// replacement global operator new and the seam's counter, armed from Python
// through _native_alloc_faults(start, stop). Never compiled into a release.
#include "native_alloc.hpp"

#include <nanobind/nanobind.h>

#include <atomic>
#include <new>

namespace ts {

namespace {

// Allocations counted since the last arming, and the window that fails:
// numbers in (start, stop], stop 0 meaning every one after start; start < 0
// disarmed. The tests that arm it run one thread.
std::atomic<long> counted{0};
long fail_after = -1;
long fail_until = 0;

}  // namespace

bool native_alloc_fails() noexcept {
    long n = counted.fetch_add(1, std::memory_order_relaxed) + 1;
    return fail_after >= 0 && n > fail_after && (fail_until == 0 || n <= fail_until);
}

// The count since the previous call, then the window armed anew.
long arm_native_faults(long start, long stop) noexcept {
    long n = counted.exchange(0);
    fail_after = start;
    fail_until = stop;
    return n;
}

void register_native_faults(nanobind::module_ &m) {
    m.def("_native_alloc_faults", &arm_native_faults, nanobind::arg("start"), nanobind::arg("stop"),
          "Fail this module's native allocations numbered start+1 .. stop from now (stop 0: every\n"
          "one after start; start -1: none); returns how many it made since the last call.\n"
          "Coverage build only.");
}

}  // namespace ts

// operator new's failures as the standard library's: bad_alloc, or null for
// the nothrow forms. Every delete frees what malloc gave; the aligned forms
// stay the library's (nothing here is over-aligned).
namespace {

void *checked_new(std::size_t size) {
    void *p = ts::native_alloc_fails() ? nullptr : std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void *nothrow_new(std::size_t size) noexcept {
    return ts::native_alloc_fails() ? nullptr : std::malloc(size ? size : 1);
}

}  // namespace

void *operator new(std::size_t size) { return checked_new(size); }
void *operator new[](std::size_t size) { return checked_new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return nothrow_new(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return nothrow_new(size);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
