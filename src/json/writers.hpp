// Scalar writers of the JSON encoder (strings, integers, floats, keys) and
// the encoder pass that drives them.
#pragma once

#include <Python.h>

#include <cstdint>

#include "buffer.hpp"

namespace ts::json {

// Every writer returns true, or false with a Python exception pending; the
// exception is missing only when the buffer could not grow.

// Number of leading bytes of p[0..n) that need no escape.
size_t scan_plain_run(const char *p, size_t n) noexcept;
bool write_string(const char *utf8, size_t n, OutputBuffer &b) noexcept;
bool write_i64(int64_t v, OutputBuffer &b) noexcept;
bool write_u64(uint64_t u, OutputBuffer &b) noexcept;
// An int or int subclass instance, by its integer value.
bool write_int(PyObject *value, OutputBuffer &b) noexcept;
bool write_float(double x, OutputBuffer &b) noexcept;
bool write_key(PyObject *key, OutputBuffer &b) noexcept;

// A str or str subclass instance, through its UTF-8 form.
inline bool write_str_object(PyObject *s, OutputBuffer &b) noexcept {
    if (PyUnicode_IS_COMPACT_ASCII(s))
        return write_string(static_cast<const char *>(PyUnicode_DATA(s)),
                            size_t(PyUnicode_GET_LENGTH(s)), b);
    Py_ssize_t n;
    const char *utf8 = PyUnicode_AsUTF8AndSize(s, &n);
    if (!utf8)
        return false;
    return write_string(utf8, size_t(n), b);
}

// One encoder pass: appends the JSON text of value. hook is a borrowed
// callable or null. Fails with a Python exception pending (MemoryError when
// the buffer could not grow).
bool encode_value(PyObject *value, PyObject *hook, OutputBuffer &b) noexcept;

}  // namespace ts::json
