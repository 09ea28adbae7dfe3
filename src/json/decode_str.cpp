// Decoding of non-ASCII UTF-8 text into str objects, sized once from the
// bytes.
#include "decode_str.hpp"

#include <nanobind/nanobind.h>

namespace ts::json {

namespace {

// Writes the code points of `n` bytes of UTF-8 into `out`, which has room for
// `count`. Returns false, having written nothing past `count`, if the text does
// not decode to exactly `count` code points that fit T; `highest` receives the
// largest code point written.
template <typename T>
bool utf8_to(T *out, size_t count, const uint8_t *s, size_t n, Py_UCS4 &highest) {
    constexpr Py_UCS4 limit = sizeof(T) == 1 ? 0xFF : sizeof(T) == 2 ? 0xFFFF : 0x10FFFF;
    size_t i = 0, j = 0;
    Py_UCS4 top = 0;
    while (i < n && j < count) {
        uint8_t c = s[i];
        if (c < 0x80) {
            if (i + 8 <= n && j + 8 <= count) {
                uint64_t w;
                std::memcpy(&w, s + i, 8);
                if (!(w & 0x8080808080808080ull)) {
                    for (size_t k = 0; k < 8; ++k)
                        out[j + k] = (T) s[i + k];
                    i += 8;
                    j += 8;
                    continue;
                }
            }
            out[j++] = (T) c;
            i += 1;
            continue;
        }
        Py_UCS4 cp;
        if (c >= 0xC2 && c < 0xE0 && i + 1 < n) {
            cp = ((Py_UCS4) (c & 0x1F) << 6) | (s[i + 1] & 0x3F);
            i += 2;
        } else if (c >= 0xE0 && c < 0xF0 && i + 2 < n) {
            cp = ((Py_UCS4) (c & 0x0F) << 12) | ((Py_UCS4) (s[i + 1] & 0x3F) << 6) |
                 (s[i + 2] & 0x3F);
            i += 3;
        } else if (c >= 0xF0 && c < 0xF5 && i + 3 < n) {
            cp = ((Py_UCS4) (c & 0x07) << 18) | ((Py_UCS4) (s[i + 1] & 0x3F) << 12) |
                 ((Py_UCS4) (s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
            i += 4;
        } else {
            return false;
        }
        if (cp > limit)
            return false;
        if (cp > top)
            top = cp;
        out[j++] = (T) cp;
    }
    highest = top;
    return i == n && j == count;
}

}  // namespace

// Decodes non-ASCII UTF-8 into a str of the narrowest kind. The bytes give both
// the code point count (non-continuation bytes) and the widest kind (largest
// lead byte), so the str is allocated once at its final size. Any inconsistency,
// which valid input never shows, hands the text to the interpreter's decoder.
NB_NOINLINE PyObject *decode_utf8(const char *text, size_t n) {
    const uint8_t *s = (const uint8_t *) text;
    size_t continuation = 0;
    uint8_t largest = 0;
    for (size_t i = 0; i < n; ++i) {
        continuation += (s[i] & 0xC0) == 0x80;
        largest = s[i] > largest ? s[i] : largest;
    }
    size_t count = n - continuation;
    // Lead bytes up to C3 encode at most U+00FF, up to EF at most U+FFFF.
    Py_UCS4 max_char = largest < 0xC4 ? 0xFF : largest < 0xF0 ? 0xFFFF : 0x10FFFF;
    Py_UCS4 min_char = largest < 0xC4 ? 0x80 : largest < 0xF0 ? 0x100 : 0x10000;
    PyObject *str = PyUnicode_New((Py_ssize_t) count, max_char);
    if (!str)
        return nullptr;
    Py_UCS4 highest = 0;
    bool ok;
    switch (PyUnicode_KIND(str)) {
        case PyUnicode_1BYTE_KIND:
            ok = utf8_to(PyUnicode_1BYTE_DATA(str), count, s, n, highest);
            break;
        case PyUnicode_2BYTE_KIND:
            ok = utf8_to(PyUnicode_2BYTE_DATA(str), count, s, n, highest);
            break;
        default:
            ok = utf8_to(PyUnicode_4BYTE_DATA(str), count, s, n, highest);
            break;
    }
    // The kind must also be the narrowest one for what was written.
    if (!ok || highest < min_char) {
        Py_DECREF(str);
        return PyUnicode_DecodeUTF8(text, (Py_ssize_t) n, "strict");
    }
    return str;
}

}  // namespace ts::json
