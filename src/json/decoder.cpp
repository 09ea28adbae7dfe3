// Entry of loads: accepts the input without copying it, reads it with yyjson
// and reports read errors; the conversion itself is in document.cpp.
#include "decoder.hpp"

#include "document.hpp"

#include <yyjson.h>

#include <cstring>

namespace nb = nanobind;

namespace ts::json {

namespace {

[[gnu::noinline]] PyObject *read_failed(const yyjson_read_err &err) noexcept {
    PyErr_Format(PyExc_ValueError, "%s: line 1 column %zu (char %zu)",
                 err.msg ? err.msg : "invalid JSON", err.pos + 1, err.pos);
    return nullptr;
}

// Parses `len` bytes of JSON text; new reference or null with an error set.
PyObject *decode_json(const char *data, size_t len) noexcept {
    if (len == 0) {
        PyErr_SetString(PyExc_ValueError, "Expecting value: empty input");
        return nullptr;
    }
    yyjson_read_err err;
    std::memset(&err, 0, sizeof(err));
    // Without the in-situ flag the reader works on a copy and never writes to `data`.
    yyjson_doc *doc =
        yyjson_read_opts(const_cast<char *>(data), len, YYJSON_READ_BIGNUM_AS_RAW, nullptr, &err);
    if (!doc)
        return read_failed(err);
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!root) {
        yyjson_doc_free(doc);
        PyErr_SetString(PyExc_ValueError, "Expecting value");
        return nullptr;
    }
    PyObject *result = convert_document(root);
    yyjson_doc_free(doc);
    return result;
}

[[gnu::noinline]] PyObject *unsupported_input(PyTypeObject *tp) noexcept {
    PyErr_Format(PyExc_TypeError, "the JSON object must be str, bytes or bytearray, not %s",
                 tp->tp_name);
    return nullptr;
}

}  // namespace

// None never reaches here: the binding refuses it.
nb::object loads(nb::handle data) {
    PyObject *obj = data.ptr();
    PyTypeObject *tp = Py_TYPE(obj);
    PyObject *result;
    if (PyType_FastSubclass(tp, Py_TPFLAGS_BYTES_SUBCLASS)) {
        result = decode_json(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
    } else if (PyType_FastSubclass(tp, Py_TPFLAGS_UNICODE_SUBCLASS)) {
        Py_ssize_t n;
        const char *text = PyUnicode_AsUTF8AndSize(obj, &n);  // cached by the str
        result = text ? decode_json(text, static_cast<size_t>(n)) : nullptr;
    } else if (tp == &PyByteArray_Type || PyType_IsSubtype(tp, &PyByteArray_Type)) {
        const char *text = PyByteArray_AsString(obj);
        result = text ? decode_json(text, static_cast<size_t>(PyByteArray_Size(obj))) : nullptr;
    } else if (PyObject_CheckBuffer(obj)) {
        Py_buffer view;
        std::memset(&view, 0, sizeof(view));
        if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) != 0)
            throw nb::python_error();
        result = decode_json(static_cast<const char *>(view.buf), static_cast<size_t>(view.len));
        PyBuffer_Release(&view);
    } else {
        result = unsupported_input(tp);
    }
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}

}  // namespace ts::json
