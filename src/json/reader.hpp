// The input side of loads, shared with FieldPlan.execute_json: what loads
// accepts, read by yyjson with loads's options and error messages.
#pragma once

#include <Python.h>

#include <yyjson.h>

namespace ts::json {

// Parses `data` (borrowed) as loads does: a document with a root, to be
// freed by the caller with yyjson_doc_free, or null with loads's exception
// set. The document holds its own copy of the text.
yyjson_doc *read_document(PyObject *data) noexcept;

}  // namespace ts::json
