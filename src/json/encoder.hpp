// The encoder pass behind dumps: appends the JSON text of one object graph
// to an output buffer.
#pragma once

#include <Python.h>

#include "buffer.hpp"

namespace ts::json {

// Appends the JSON text of value. hook is a borrowed callable or null. Fails
// with a Python exception pending; the buffer then holds partial text for the
// caller to discard.
bool encode_value(PyObject *value, PyObject *hook, OutputBuffer &b) noexcept;

// The calling thread's count of native nesting levels (common/nesting.hpp).
unsigned *thread_levels() noexcept;

// Native code about to run Python code that may call back into this module
// takes one level of the per-thread bound that nested passes count against:
// false with RecursionError pending when none is left; otherwise
// leave_nested_level() follows once that code has returned.
bool enter_nested_level() noexcept;
void leave_nested_level() noexcept;

}  // namespace ts::json
