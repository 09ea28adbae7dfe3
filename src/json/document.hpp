// Conversion of a parsed document into Python objects.
#pragma once

#include <Python.h>

#include <yyjson.h>

namespace ts::json {

// Root of a parsed document to a new reference, or null with an error set.
// The document must outlive the call: the walk points into it.
PyObject *convert_document(yyjson_val *root) noexcept;

}  // namespace ts::json
