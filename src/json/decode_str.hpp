// Python str objects from UTF-8 text (a parsed document's, native_default's):
// ASCII is copied inline, anything else is decoded out of line in
// decode_str.cpp.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

namespace ts::json {

// Strings in the document are valid UTF-8: the reader rejects everything else,
// encoded surrogates and overlong forms included.

inline bool is_ascii(const char *s, size_t n) noexcept {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, s + i, 8);
        if (w & 0x8080808080808080ull)
            return false;
    }
    uint8_t acc = 0;
    for (; i < n; ++i)
        acc |= static_cast<uint8_t>(s[i]);
    return (acc & 0x80) == 0;
}

// n bytes of ASCII text to a str; new reference or null with an error set.
inline PyObject *ascii_str(const char *text, size_t n) noexcept {
    PyObject *str = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (str)
        std::memcpy(PyUnicode_DATA(str), text, n);
    return str;
}

// Non-ASCII text to a str of the narrowest kind; new reference or null with
// an error set.
PyObject *decode_utf8(const char *text, size_t n) noexcept;

// New reference or null with an error set.
inline PyObject *make_str(const char *text, size_t n) noexcept {
    if (n <= 1)  // the interpreter's shared empty and one-character strings
        return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(n), "strict");
    if (is_ascii(text, n)) [[likely]]
        return ascii_str(text, n);
    return decode_utf8(text, n);
}

}  // namespace ts::json
