// The encoder pass behind dumps: appends the JSON text of one object graph
// to an output buffer.
#pragma once

#include "buffer.hpp"

#include <Python.h>

namespace ts::json {

// Appends the JSON text of value. hook is a borrowed callable or null. Fails
// with a Python exception pending; the buffer then holds partial text for the
// caller to discard.
bool encode_value(PyObject *value, PyObject *hook, OutputBuffer &b) noexcept;

}  // namespace ts::json
