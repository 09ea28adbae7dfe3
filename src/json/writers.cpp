// Scalar writers, rare paths: escapes, integers beyond the inline range,
// floats through yyjson, and keys that are not exact str.
#include "writers.hpp"

#include <yyjson.h>

#include <algorithm>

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

// Writes the escape of byte c (not plain) at out; returns its length.
inline size_t put_escape(uint8_t c, char *out) noexcept {
    if (kEscapeClass[c] == kShort) {
        out[0] = '\\';
        out[1] = kEscapeChar[c];
        return 2;
    }
    std::memcpy(out, "\\u00", 4);
    std::memcpy(out + 4, &kHexPairs[2 * c], 2);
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
    bool ok = utf8 && reserve(b, static_cast<size_t>(n));
    if (ok)
        put_raw(b, utf8, static_cast<size_t>(n));
    Py_DECREF(text);
    return ok;
}

}  // namespace

/*=== Buffer growth ===*/

// The failure is met here, inside the writer that asked for the room.
void buffer_exhausted() noexcept { PyErr_NoMemory(); }

/*=== Strings ===*/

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
        size_t k = static_cast<size_t>(std::countr_zero(m));
        b.length += k + put_escape(static_cast<uint8_t>(s[pos + k]), out + k);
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
            size_t k = static_cast<size_t>(std::countr_zero(t) >> 3);
            b.length += k + put_escape(static_cast<uint8_t>(s[pos + k]), out + k);
            pos += k + 1;
        }
    }
    for (; pos < n; ++pos) {
        if (!reserve(b, 6))
            return false;
        char *out = b.text + b.length;
        uint8_t c = static_cast<uint8_t>(s[pos]);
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
        if (!(u == ~0ull && PyErr_Occurred()))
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
    compat::yy_set_real(v, x);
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

/*=== Float runs and rows ===*/

namespace {

// One yyjson call per block of values, which the stack holds.
constexpr size_t kRunChunk = 64;
constexpr size_t kBlockVals = 160;

// True for a value the run writer takes: an exact float that is finite.
inline bool run_member(PyObject *item) noexcept {
    return Py_IS_TYPE(item, &PyFloat_Type) && std::isfinite(PyFloat_AS_DOUBLE(item));
}

// yyjson's writer makes one allocation for its text and grows it in place;
// it is given the end of the output buffer, starting one byte early so that
// its opening bracket covers the last byte written (put back afterwards) and
// the members land where they belong: no copy. Silent when there is no room:
// write_block then writes the members one by one, which meet the failure.
void *alloc_at_end(void *ctx, size_t size) noexcept {
    OutputBuffer &b = *static_cast<OutputBuffer *>(ctx);
    return try_reserve(b, size) ? b.text + b.length - 1 : nullptr;
}

void *realloc_at_end(void *ctx, void *, size_t, size_t size) noexcept {
    // Growth keeps the bytes past the length too.
    return alloc_at_end(ctx, size);
}

void free_at_end(void *, void *) noexcept {}

// The members of a block one by one, as the encoder's pass writes them.
[[gnu::noinline]] bool write_one_by_one(yyjson_val *block, OutputBuffer &b) noexcept {
    size_t i, n;
    yyjson_val *member;
    yyjson_arr_foreach(block, i, n, member) {
        if (yyjson_is_arr(member)) {
            // A row: never empty, so its last comma becomes the bracket.
            if (!put_byte(b, '[') || !write_one_by_one(member, b))
                return false;
            b.text[b.length - 1] = ']';
            if (!put_byte(b, ','))
                return false;
        } else if (!write_float<','>(yyjson_get_real(member), b)) {
            return false;
        }
    }
    return true;
}

// The members of a block after the buffer's last byte (which must exist),
// each followed by a comma: through yyjson's writer, or one by one when it
// declines.
bool write_block(yyjson_val *block, OutputBuffer &b) noexcept {
    yyjson_alc alc = {alloc_at_end, realloc_at_end, free_at_end, &b};
    char last = b.text[b.length - 1];
    size_t len = 0;
    const char *text = yyjson_val_write_opts(block, 0, &alc, &len, nullptr);
    bool ok = text == b.text + b.length - 1 && len >= 2 && text[len - 1] == ']';
    b.text[b.length - 1] = last;
    if (!ok) [[unlikely]]
        return write_one_by_one(block, b);
    // "[" + members + "]" became members + ",".
    b.length += len - 1;
    b.text[b.length - 1] = ',';
    return true;
}

// The members of a row, or null when `row` is not one.
inline PyObject *const *row_members(PyObject *row, size_t &len) noexcept {
    PyObject *const *members = row_shape(row);
    if (!members)
        return nullptr;
    len = static_cast<size_t>(Py_SIZE(row));
    for (size_t i = 0; i < len; ++i)
        if (!run_member(members[i]))
            return nullptr;
    return members;
}

}  // namespace

Py_ssize_t write_float_run(PyObject *const *items, Py_ssize_t n, OutputBuffer &b) noexcept {
    Py_ssize_t run = 0;
    while (run < n && run_member(items[run]))
        ++run;
    if (run < kFloatRunMin)
        return 0;
    for (Py_ssize_t done = 0; done < run;) {
        size_t chunk = std::min(static_cast<size_t>(run - done), kRunChunk);
        yyjson_val vals[kRunChunk + 1];
        compat::YyFlatArray block(vals);
        for (size_t i = 0; i < chunk; ++i)
            block.add_real(PyFloat_AS_DOUBLE(items[done + static_cast<Py_ssize_t>(i)]));
        if (!write_block(block.root(), b))
            return -1;
        done += static_cast<Py_ssize_t>(chunk);
    }
    return run;
}

Py_ssize_t write_float_rows(PyObject *const *items, Py_ssize_t n, OutputBuffer &b) noexcept {
    yyjson_val vals[kBlockVals];
    Py_ssize_t done = 0;
    while (done < n) {
        compat::YyFlatArray block(vals);
        Py_ssize_t end = done;
        for (; end < n; ++end) {
            size_t len;
            PyObject *const *members = row_members(items[end], len);
            if (!members || !block.fits(len + 1))
                break;
            block.add_reals(len, [members](size_t i) { return PyFloat_AS_DOUBLE(members[i]); });
        }
        if (end == done)
            break;
        if (!write_block(block.root(), b))
            return -1;
        done = end;
    }
    return done;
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
