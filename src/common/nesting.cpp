// The per-thread nesting count, owned by _json (common/nesting.hpp).
#include "nesting.hpp"

namespace ts::nesting {

constinit thread_local unsigned t_levels = 0;

namespace {

unsigned *thread_levels() noexcept { return &t_levels; }

constexpr Counter kCounter{&thread_levels};

}  // namespace

PyObject *new_counter_capsule() noexcept {
    // The capsule API takes a mutable pointer; _plancore only reads it.
    return PyCapsule_New(const_cast<Counter *>(&kCounter), kCapsuleName, nullptr);
}

bool fail_levels() noexcept {
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded while calling the default hook");
    return false;
}

}  // namespace ts::nesting
