// Reads what loads accepts (str, bytes, bytearray, any buffer) into a
// yyjson document without copying the input first.
#include "reader.hpp"

#include "../common/native_alloc.hpp"

#include <cstring>

namespace ts::json {

namespace {

#ifdef TESSARO_NATIVE_FAULTS
// The reader's blocks through the seam, so that a test can fail them.
void *seam_malloc(void *, size_t size) noexcept { return native_malloc(size); }
void *seam_realloc(void *, void *p, size_t, size_t size) noexcept {
    return native_realloc(p, size);
}
void seam_free(void *, void *p) noexcept { std::free(p); }
const yyjson_alc kReadAlloc = {seam_malloc, seam_realloc, seam_free, nullptr};
const yyjson_alc *const kReader = &kReadAlloc;
#else
// yyjson's own libc allocator.
const yyjson_alc *const kReader = nullptr;
#endif

[[gnu::noinline]] yyjson_doc *read_failed(const yyjson_read_err &err) noexcept {
    PyErr_Format(PyExc_ValueError, "%s: line 1 column %zu (char %zu)",
                 err.msg ? err.msg : "invalid JSON", err.pos + 1, err.pos);
    return nullptr;
}

// `len` bytes of JSON text; a document with a root, or null with an error set.
yyjson_doc *read_text(const char *data, size_t len) noexcept {
    if (len == 0) {
        PyErr_SetString(PyExc_ValueError, "Expecting value: empty input");
        return nullptr;
    }
    yyjson_read_err err;
    std::memset(&err, 0, sizeof(err));
    // Without the in-situ flag the reader works on a copy and never writes to `data`.
    yyjson_doc *doc =
        yyjson_read_opts(const_cast<char *>(data), len, YYJSON_READ_BIGNUM_AS_RAW, kReader, &err);
    if (!doc)
        return read_failed(err);
    if (!yyjson_doc_get_root(doc)) {
        yyjson_doc_free(doc);
        PyErr_SetString(PyExc_ValueError, "Expecting value");
        return nullptr;
    }
    return doc;
}

[[gnu::noinline]] yyjson_doc *unsupported_input(PyTypeObject *tp) noexcept {
    PyErr_Format(PyExc_TypeError, "the JSON object must be str, bytes or bytearray, not %s",
                 tp->tp_name);
    return nullptr;
}

}  // namespace

yyjson_doc *read_document(PyObject *obj) noexcept {
    PyTypeObject *tp = Py_TYPE(obj);
    if (PyType_FastSubclass(tp, Py_TPFLAGS_BYTES_SUBCLASS))
        return read_text(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
    if (PyType_FastSubclass(tp, Py_TPFLAGS_UNICODE_SUBCLASS)) {
        Py_ssize_t n;
        const char *text = PyUnicode_AsUTF8AndSize(obj, &n);  // cached by the str
        return text ? read_text(text, static_cast<size_t>(n)) : nullptr;
    }
    if (tp == &PyByteArray_Type || PyType_IsSubtype(tp, &PyByteArray_Type)) {
        const char *text = PyByteArray_AsString(obj);
        return text ? read_text(text, static_cast<size_t>(PyByteArray_Size(obj))) : nullptr;
    }
    if (!PyObject_CheckBuffer(obj))
        return unsupported_input(tp);
    Py_buffer view;
    std::memset(&view, 0, sizeof(view));
    if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) != 0)
        return nullptr;
    // The document keeps its own copy: the view can go at once.
    yyjson_doc *doc = read_text(static_cast<const char *>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    return doc;
}

}  // namespace ts::json
