// native_default, the ready-made default hook for dates, times, UUIDs,
// decimals and enumeration members, and the route by which dumps writes
// their text without calling the hook through Python.
#pragma once

#include <Python.h>

#include "buffer.hpp"

namespace ts::json {

// native_default(obj): a new reference, or null with an exception pending.
PyObject *native_default(PyObject *obj) noexcept;

namespace detail {
extern PyObject *g_native_default;
}

// The main interpreter's native_default function object (a strong reference
// kept for the life of the process), or null; dumps recognises its hook by
// this pointer.
inline PyObject *native_default_function() noexcept { return detail::g_native_default; }

// Keeps fn as native_default_function() when called in the main interpreter
// and none is kept yet.
void remember_native_default(PyObject *fn) noexcept;

// dumps' hook call when the hook is native_default: true when the JSON
// string of value's text was written straight into b. Otherwise replaced
// holds native_default(value) as a new reference, or is null with an
// exception pending.
bool write_native_default(PyObject *value, OutputBuffer &b, PyObject *&replaced) noexcept;

}  // namespace ts::json
