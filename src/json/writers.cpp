// Scalar writers: escaped strings, exact integers, shortest floats and
// dictionary keys, each appended to an OutputBuffer.
#include "writers.hpp"

#include <yyjson.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace ts::json {

namespace {

/*=== Tables ===*/

constexpr uint8_t kPlain = 0;     // copied unchanged
constexpr uint8_t kShort = 1;     // backslash and one letter
constexpr uint8_t kUnicode = 2;   // \u00XX

// Control characters get \u00XX unless JSON has a one-letter form for them;
// the quotation mark and backslash get one-letter forms; every other byte,
// 0x7F and UTF-8 sequences included, is plain.
constexpr std::array<uint8_t, 256> kEscapeClass = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c)
        t[c] = kUnicode;
    for (int c : {0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x22, 0x5C})
        t[c] = kShort;
    return t;
}();

constexpr std::array<char, 256> kEscapeChar = [] {
    std::array<char, 256> t{};
    t[0x08] = 'b';
    t[0x09] = 't';
    t[0x0A] = 'n';
    t[0x0C] = 'f';
    t[0x0D] = 'r';
    t[0x22] = '"';
    t[0x5C] = '\\';
    return t;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

// "00" "01" ... "99": two decimal digits per lookup.
constexpr std::array<char, 200> kDigitPairs = [] {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
        t[2 * i] = char('0' + i / 10);
        t[2 * i + 1] = char('0' + i % 10);
    }
    return t;
}();

constexpr char kOutOfRange[] = "Out of range float values are not JSON compliant";

/*=== Decimal digits ===*/

// Writes the digits of u so that they end at `end`; returns their start.
inline char *digits_backward(uint64_t u, char *end) noexcept {
    char *p = end;
    while (u >= 100) {
        unsigned pair = unsigned(u % 100);
        u /= 100;
        p -= 2;
        std::memcpy(p, &kDigitPairs[2 * pair], 2);
    }
    if (u >= 10) {
        p -= 2;
        std::memcpy(p, &kDigitPairs[2 * u], 2);
    } else {
        *--p = char('0' + u);
    }
    return p;
}

// Requires 21 reserved bytes.
inline void put_i64(int64_t v, OutputBuffer &b) noexcept {
    char tmp[24];
    char *end = tmp + sizeof tmp;
    // Unsigned negation keeps INT64_MIN exact.
    uint64_t mag = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
    char *start = digits_backward(mag, end);
    if (v < 0)
        *--start = '-';
    put_raw(b, start, size_t(end - start));
}

// Values that do not fit 64 bits go through the base int's own decimal
// conversion, so a subclass's __str__ can never reach the output.
[[gnu::noinline]] bool write_big_int(PyObject *value, OutputBuffer &b) noexcept {
    PyObject *text = PyLong_Type.tp_repr(value);
    if (!text)
        return false;
    Py_ssize_t n;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text, &n);
    bool ok = utf8 && reserve(b, size_t(n));
    if (ok)
        put_raw(b, utf8, size_t(n));
    Py_DECREF(text);
    return ok;
}

/*=== Float writer ===*/

[[gnu::noinline]] bool fail_out_of_range() noexcept {
    PyErr_SetString(PyExc_ValueError, kOutOfRange);
    return false;
}

// yyjson's shortest round-trip writer, reached through its value writer on
// a real number built on the stack. Its output allocation comes from a pool
// over stack memory, so nothing touches the heap.
[[gnu::noinline]] bool write_float_yyjson(double x, OutputBuffer &b) noexcept {
    alignas(16) unsigned char pool_mem[256];
    yyjson_alc alc;
    yyjson_alc_pool_init(&alc, pool_mem, sizeof pool_mem);
    yyjson_val v;
    v.tag = YYJSON_TYPE_NUM | YYJSON_SUBTYPE_REAL;
    v.uni.f64 = x;
    size_t len = 0;
    const char *text = yyjson_val_write_opts(&v, 0, &alc, &len, nullptr);
    if (!text) {
        PyErr_SetString(PyExc_SystemError, "yyjson could not format a float");
        return false;
    }
    if (!reserve(b, len))
        return false;
    put_raw(b, text, len);
    return true;
}

}  // namespace

/*=== Strings ===*/

size_t scan_plain_run(const char *p, size_t n) noexcept {
    size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t ones = 0x0101010101010101ull;
        constexpr uint64_t highs = 0x8080808080808080ull;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            uint64_t x = w ^ (ones * 0x5C);
            uint64_t y = w ^ (ones * 0x22);
            uint64_t t = ((w - ones * 0x20) & ~w) | ((x - ones) & ~x) | ((y - ones) & ~y);
            t &= highs;
            if (t) {
                // A borrow only spreads upward from a byte that truly matches,
                // so the lowest flagged byte is the first one to escape.
                return i + size_t(std::countr_zero(t) >> 3);
            }
        }
    }
    for (; i < n; ++i)
        if (kEscapeClass[uint8_t(p[i])] != kPlain)
            return i;
    return n;
}

bool write_string(const char *s, size_t n, OutputBuffer &b) noexcept {
    if (!reserve(b, n + 2))
        return false;
    b.text[b.length++] = '"';
    size_t pos = 0;
    while (pos < n) {
        size_t run = scan_plain_run(s + pos, n - pos);
        if (run) {
            if (!reserve(b, run))
                return false;
            put_raw(b, s + pos, run);
            pos += run;
            if (pos == n)
                break;
        }
        uint8_t c = uint8_t(s[pos]);
        if (kEscapeClass[c] == kShort) {
            if (!reserve(b, 2))
                return false;
            char esc[2] = {'\\', kEscapeChar[c]};
            put_raw(b, esc, 2);
        } else {
            if (!reserve(b, 6))
                return false;
            char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
            put_raw(b, esc, 6);
        }
        ++pos;
    }
    return put_byte(b, '"');
}

/*=== Integers ===*/

bool write_i64(int64_t v, OutputBuffer &b) noexcept {
    if (!reserve(b, 21))
        return false;
    put_i64(v, b);
    return true;
}

bool write_u64(uint64_t u, OutputBuffer &b) noexcept {
    if (!reserve(b, 21))
        return false;
    char tmp[24];
    char *end = tmp + sizeof tmp;
    char *start = digits_backward(u, end);
    put_raw(b, start, size_t(end - start));
    return true;
}

bool write_int(PyObject *value, OutputBuffer &b) noexcept {
    int overflow;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0) [[likely]] {
        if (v == -1 && PyErr_Occurred())
            return false;
        return write_i64(v, b);
    }
    if (overflow > 0) {
        unsigned long long u = PyLong_AsUnsignedLongLong(value);
        if (!(u == (unsigned long long)-1 && PyErr_Occurred()))
            return write_u64(u, b);
        PyErr_Clear();
    }
    return write_big_int(value, b);
}

/*=== Floats ===*/

bool write_float(double x, OutputBuffer &b) noexcept {
    if (!std::isfinite(x)) [[unlikely]]
        return fail_out_of_range();
    // Whole numbers up to 2^53 skip the shortest-digit search; -0.0 keeps
    // its sign through yyjson.
    if (x >= -9007199254740992.0 && x <= 9007199254740992.0) {
        int64_t i = int64_t(x);
        if (double(i) == x && !(i == 0 && std::signbit(x))) {
            if (!reserve(b, 23))
                return false;
            put_i64(i, b);
            put_raw(b, ".0", 2);
            return true;
        }
    }
    return write_float_yyjson(x, b);
}

/*=== Keys ===*/

bool write_key(PyObject *key, OutputBuffer &b) noexcept {
    PyTypeObject *type = Py_TYPE(key);
    if (type == &PyUnicode_Type || PyType_FastSubclass(type, Py_TPFLAGS_UNICODE_SUBCLASS))
        return write_str_object(key, b);
    const char *literal = nullptr;
    size_t len = 0;
    if (key == Py_True)
        literal = "\"true\"", len = 6;
    else if (key == Py_False)
        literal = "\"false\"", len = 7;
    else if (key == Py_None)
        literal = "\"null\"", len = 6;
    if (literal) {
        if (!reserve(b, len))
            return false;
        put_raw(b, literal, len);
        return true;
    }
    bool is_int = PyType_FastSubclass(type, Py_TPFLAGS_LONG_SUBCLASS);
    if (is_int || type == &PyFloat_Type || PyType_IsSubtype(type, &PyFloat_Type)) {
        if (!put_byte(b, '"'))
            return false;
        bool ok = is_int ? write_int(key, b) : write_float(PyFloat_AS_DOUBLE(key), b);
        return ok && put_byte(b, '"');
    }
    PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %s",
                 type->tp_name);
    return false;
}

}  // namespace ts::json
