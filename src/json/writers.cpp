// Scalar writers, rare paths: escapes, integers beyond the inline range,
// floats through yyjson, and keys that are not exact str.
#include "writers.hpp"

#include <yyjson.h>

namespace ts::json {

namespace {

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

// Writes the escape of byte c (not plain) at out; returns its length.
inline size_t put_escape(uint8_t c, char *out) noexcept {
    if (kEscapeClass[c] == kShort) {
        out[0] = '\\';
        out[1] = kEscapeChar[c];
        return 2;
    }
    std::memcpy(out, "\\u00", 4);
    out[4] = kHexDigits[c >> 4];
    out[5] = kHexDigits[c & 15];
    return 6;
}

// Values that do not fit 64 bits go through the base int's own decimal
// conversion, so a subclass's __str__ can never reach the output.
bool write_big_int(PyObject *value, OutputBuffer &b) noexcept {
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

}  // namespace

/*=== Strings ===*/

size_t scan_plain_run(const char *p, size_t n) noexcept {
    size_t i = 0;
    if constexpr (kLittleEndian) {
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (uint64_t t = escape_flags(w))
                return i + size_t(std::countr_zero(t) >> 3);
        }
    }
    for (; i < n; ++i)
        if (kEscapeClass[uint8_t(p[i])] != kPlain)
            return i;
    return n;
}

// Each step copies a whole 8-byte block ahead of time and then keeps the
// part before its first escape, so a run costs no per-byte work and an escape
// costs one step.
bool write_string_tail(const char *s, size_t n, OutputBuffer &b) noexcept {
    size_t pos = 0;
#if defined(__SSE2__)
    while (pos + 16 <= n) {
        if (!reserve(b, 16 + 6))
            return false;
        char *out = b.text + b.length;
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + pos));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
        unsigned m = escape_mask16(v);
        if (!m) {
            b.length += 16;
            pos += 16;
            continue;
        }
        size_t k = size_t(std::countr_zero(m));
        b.length += k + put_escape(uint8_t(s[pos + k]), out + k);
        pos += k + 1;
    }
#endif
    if constexpr (kLittleEndian) {
        while (pos + 8 <= n) {
            if (!reserve(b, 8 + 6))
                return false;
            char *out = b.text + b.length;
            uint64_t w;
            std::memcpy(&w, s + pos, 8);
            std::memcpy(out, &w, 8);
            uint64_t t = escape_flags(w);
            if (!t) {
                b.length += 8;
                pos += 8;
                continue;
            }
            size_t k = size_t(std::countr_zero(t) >> 3);
            b.length += k + put_escape(uint8_t(s[pos + k]), out + k);
            pos += k + 1;
        }
    }
    for (; pos < n; ++pos) {
        if (!reserve(b, 6))
            return false;
        char *out = b.text + b.length;
        uint8_t c = uint8_t(s[pos]);
        if (kEscapeClass[c] == kPlain) {
            *out = char(c);
            b.length += 1;
        } else {
            b.length += put_escape(c, out);
        }
    }
    return put_byte(b, '"');
}

/*=== Integers ===*/

bool write_int_slow(PyObject *value, OutputBuffer &b) noexcept {
    int overflow;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0) {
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

// yyjson's shortest round-trip writer, reached through its value writer on
// a real number built on the stack. The writer's output allocation comes
// from a pool over stack memory, so nothing touches the heap.
bool write_float_slow(double x, OutputBuffer &b) noexcept {
    if (!std::isfinite(x)) {
        PyErr_SetString(PyExc_ValueError, "Out of range float values are not JSON compliant");
        return false;
    }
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

/*=== Float runs ===*/

namespace {

// One yyjson call per chunk; the stack holds the chunk's values and the
// writer's pool (a chunk's text needs at most 64 * 25 bytes).
constexpr size_t kRunChunk = 64;
constexpr size_t kRunPool = 8192;

// True for a value the run writer takes: an exact float that is finite.
inline bool run_member(PyObject *item) noexcept {
    return Py_IS_TYPE(item, &PyFloat_Type) && std::isfinite(PyFloat_AS_DOUBLE(item));
}

// One chunk of n (1..kRunChunk) finite floats, each followed by a comma,
// written exactly as write_float<','> would write them one by one: yyjson
// writes "[a,b,...]" and the brackets are dropped. False with nothing
// written when yyjson declines; the caller then writes them one by one.
bool write_chunk(PyObject *const *items, size_t n, OutputBuffer &b) noexcept {
    yyjson_val vals[kRunChunk + 1];
    vals[0].tag = YYJSON_TYPE_ARR | YYJSON_SUBTYPE_NONE | (uint64_t(n) << YYJSON_TAG_BIT);
    vals[0].uni.ofs = (n + 1) * sizeof(yyjson_val);  // a flat array: the next value follows it
    for (size_t i = 0; i < n; ++i) {
        vals[i + 1].tag = YYJSON_TYPE_NUM | YYJSON_SUBTYPE_REAL;
        vals[i + 1].uni.f64 = PyFloat_AS_DOUBLE(items[i]);
    }
    alignas(16) unsigned char pool_mem[kRunPool];
    yyjson_alc alc;
    yyjson_alc_pool_init(&alc, pool_mem, sizeof pool_mem);
    size_t len = 0;
    const char *text = yyjson_val_write_opts(vals, 0, &alc, &len, nullptr);
    if (!text || len < 2)
        return false;
    // "[" + members + "]" becomes members + ",".
    if (!reserve(b, len - 1))
        return false;
    put_raw(b, text + 1, len - 2);
    b.text[b.length++] = ',';
    return true;
}

}  // namespace

Py_ssize_t write_float_run(PyObject *const *items, Py_ssize_t n, OutputBuffer &b) noexcept {
    Py_ssize_t run = 0;
    while (run < n && run_member(items[run]))
        ++run;
    if (run < kFloatRunMin)
        return 0;
    for (Py_ssize_t done = 0; done < run;) {
        size_t chunk = size_t(run - done) < kRunChunk ? size_t(run - done) : kRunChunk;
        if (!write_chunk(items + done, chunk, b)) {
            // yyjson's pool ran short, or the buffer cannot grow (then the
            // first write below fails too).
            for (size_t i = 0; i < chunk; ++i)
                if (!write_float<','>(PyFloat_AS_DOUBLE(items[done + i]), b))
                    return -1;
        }
        done += Py_ssize_t(chunk);
    }
    return run;
}

/*=== Keys ===*/

bool write_key_other(PyObject *key, OutputBuffer &b) noexcept {
    PyTypeObject *type = Py_TYPE(key);
    if (PyType_FastSubclass(type, Py_TPFLAGS_UNICODE_SUBCLASS))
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
