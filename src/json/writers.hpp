// Scalar writers of the JSON encoder: strings, integers, floats and keys.
// Hot paths are inline here; the rare cases live in writers.cpp.
#pragma once

#include "../common/compat.hpp"
#include "buffer.hpp"

#include <Python.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ts::json {

// Every writer returns true, or false with a Python exception pending
// (MemoryError, set by buffer_exhausted, when the buffer could not grow). A
// writer's Suffix, when not 0, is one byte written right after the value: the colon
// after a key, or the comma after a member (see the comma rule in
// encoder.cpp).

/*=== Tables ===*/

inline constexpr uint8_t kPlain = 0;    // copied unchanged
inline constexpr uint8_t kShort = 1;    // backslash and one letter
inline constexpr uint8_t kUnicode = 2;  // \u00XX

// Control characters get \u00XX unless JSON has a one-letter form for them;
// the quotation mark and backslash get one-letter forms; every other byte,
// 0x7F and UTF-8 sequences included, is plain.
inline constexpr std::array<uint8_t, 256> kEscapeClass = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c)
        t[c] = kUnicode;
    for (int c : {0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x22, 0x5C})
        t[c] = kShort;
    return t;
}();

// "00" "01" ... "99": two decimal digits per lookup.
inline constexpr std::array<char, 200> kDigitPairs = [] {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
        t[2 * i] = static_cast<char>('0' + i / 10);
        t[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return t;
}();

// "00" "01" ... "ff": two lowercase hex digits per lookup, for \u00XX
// escapes and UUID text.
inline constexpr std::array<char, 512> kHexPairs = [] {
    constexpr char digits[] = "0123456789abcdef";
    std::array<char, 512> t{};
    for (int i = 0; i < 256; ++i) {
        t[2 * i] = digits[i >> 4];
        t[2 * i + 1] = digits[i & 15];
    }
    return t;
}();

/*=== Strings ===*/

// Nonzero when some byte of the little-endian block w is below 0x20, a
// quotation mark or a backslash; the lowest flagged byte is always a true
// match, since a borrow only spreads upward from one.
inline uint64_t escape_flags(uint64_t w) noexcept {
    constexpr uint64_t ones = 0x0101010101010101ull;
    uint64_t x = w ^ (ones * 0x5C);
    uint64_t y = w ^ (ones * 0x22);
    uint64_t t = ((w - ones * 0x20) & ~w) | ((x - ones) & ~x) | ((y - ones) & ~y);
    return t & 0x8080808080808080ull;
}

#if defined(__SSE2__)
// Bit k set when byte k of v needs an escape: exactly the bytes whose
// escape_class is not plain.
inline unsigned escape_mask16(__m128i v) noexcept {
    __m128i ctrl = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x22));
    __m128i bslash = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x5C));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(ctrl, _mm_or_si128(quote, bslash))));
}
#endif

inline constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// The rest of a string from its first byte that needs an escape, and the
// closing quotation mark.
bool write_string_tail(const char *s, size_t n, OutputBuffer &b) noexcept;

// Copies s[0..n) to out and returns n when no byte needs an escape;
// otherwise returns the position of the first byte that does, every byte
// before it copied. Blocks overlap at the end instead of falling back to
// single bytes; a block is stored before it is checked, so that the bytes
// of a block that precede its escape are in place too.
[[gnu::always_inline]] inline size_t copy_plain(const char *s, size_t n, char *out) noexcept {
#if defined(__SSE2__)
    if (n >= 16) {
        size_t i = 0;
        for (; i + 16 <= n; i += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), v);
            if (unsigned m = escape_mask16(v))
                return i + static_cast<size_t>(std::countr_zero(m));
        }
        if (i < n) {
            // Its bytes before i were checked already.
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + n - 16));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + n - 16), v);
            if (unsigned m = escape_mask16(v))
                return n - 16 + static_cast<size_t>(std::countr_zero(m));
        }
        return n;
    }
    if (n >= 8) {
        // Bits 0-7 flag the head, bits 8-15 the tail; they overlap in the middle.
        __m128i head = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s));
        __m128i tail = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s + n - 8));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out), head);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + n - 8), tail);
        if (unsigned m = escape_mask16(_mm_unpacklo_epi64(head, tail)))
            return (m & 0xFF) ? static_cast<size_t>(std::countr_zero(m))
                              : n - 8 + static_cast<size_t>(std::countr_zero(m >> 8));
        return n;
    }
#else
    if (kLittleEndian && n >= 8) {
        size_t i = 0;
        uint64_t w;
        for (; i + 8 <= n; i += 8) {
            std::memcpy(&w, s + i, 8);
            std::memcpy(out + i, &w, 8);
            if (uint64_t t = escape_flags(w))
                return i + static_cast<size_t>(std::countr_zero(t) >> 3);
        }
        if (i < n) {
            std::memcpy(&w, s + n - 8, 8);
            std::memcpy(out + n - 8, &w, 8);
            if (uint64_t t = escape_flags(w))
                return n - 8 + static_cast<size_t>(std::countr_zero(t) >> 3);
        }
        return n;
    }
#endif
    if (kLittleEndian && n >= 4) {
        // A borrow starts only at a match, so a flag in the tail half is
        // exact when the head half has none.
        uint32_t head, tail;
        std::memcpy(&head, s, 4);
        std::memcpy(&tail, s + n - 4, 4);
        std::memcpy(out, &head, 4);
        std::memcpy(out + n - 4, &tail, 4);
        if (uint64_t t =
                escape_flags(static_cast<uint64_t>(head) | static_cast<uint64_t>(tail) << 32)) {
            size_t k = static_cast<size_t>(std::countr_zero(t) >> 3);
            return k < 4 ? k : n - 8 + k;
        }
        return n;
    }
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = static_cast<uint8_t>(s[i]);
        if (kEscapeClass[c] != kPlain)
            return i;
        out[i] = static_cast<char>(c);
    }
    return n;
}

// A string without escapes costs one reserve and no call; one with escapes
// is copied up to its first escape and finished out of line from there.
// Suffix follows the closing quotation mark.
template <char Suffix = 0>
[[gnu::always_inline]] inline bool write_string(const char *s, size_t n, OutputBuffer &b) noexcept {
    constexpr size_t extra = Suffix ? 3 : 2;
    if (!reserve(b, n + extra))
        return false;
    char *out = b.text + b.length + 1;
    out[-1] = '"';
    size_t run = copy_plain(s, n, out);
    if (run == n) [[likely]] {
        out[n] = '"';
        if constexpr (Suffix != 0)
            out[n + 1] = Suffix;
        b.length += n + extra;
        return true;
    }
    b.length += run + 1;
    if (!write_string_tail(s + run, n - run, b))
        return false;
    return Suffix == 0 || put_byte(b, Suffix);
}

// A str or str subclass instance, through its UTF-8 form.
template <char Suffix = 0>
[[gnu::always_inline]] inline bool write_str_object(PyObject *s, OutputBuffer &b) noexcept {
    if (PyUnicode_IS_COMPACT_ASCII(s))
        return write_string<Suffix>(static_cast<const char *>(PyUnicode_DATA(s)),
                                    static_cast<size_t>(PyUnicode_GET_LENGTH(s)), b);
    Py_ssize_t n;
    const char *utf8 = PyUnicode_AsUTF8AndSize(s, &n);
    if (!utf8)
        return false;
    return write_string<Suffix>(utf8, static_cast<size_t>(n), b);
}

/*=== Integers ===*/

// Number of decimal digits of u (1 for zero).
inline unsigned decimal_length(uint64_t u) noexcept {
    static constexpr uint64_t kPow10[] = {1ull,
                                          10ull,
                                          100ull,
                                          1000ull,
                                          10000ull,
                                          100000ull,
                                          1000000ull,
                                          10000000ull,
                                          100000000ull,
                                          1000000000ull,
                                          10000000000ull,
                                          100000000000ull,
                                          1000000000000ull,
                                          10000000000000ull,
                                          100000000000000ull,
                                          1000000000000000ull,
                                          10000000000000000ull,
                                          100000000000000000ull,
                                          1000000000000000000ull,
                                          10000000000000000000ull};
    // bit length * log10(2), with 1233/4096 for log10(2): the count or one more.
    unsigned t = static_cast<unsigned>((64 - std::countl_zero(u | 1)) * 1233) >> 12;
    return t + 1 - static_cast<unsigned>(u < kPow10[t]) + static_cast<unsigned>(u == 0);
}

// Writes the digits of u at out; returns their count. Needs 20 bytes.
// Four digits per division keep the chain of dependent divisions short.
inline size_t put_digits(uint64_t u, char *out) noexcept {
    unsigned len = decimal_length(u);
    char *p = out + len;
    while (u >= 10000) {
        unsigned group = static_cast<unsigned>(u % 10000);
        u /= 10000;
        p -= 4;
        std::memcpy(p, &kDigitPairs[2 * (group / 100)], 2);
        std::memcpy(p + 2, &kDigitPairs[2 * (group % 100)], 2);
    }
    unsigned rest = static_cast<unsigned>(u);
    if (rest >= 100) {
        p -= 2;
        std::memcpy(p, &kDigitPairs[2 * (rest % 100)], 2);
        rest /= 100;
    }
    if (rest >= 10) {
        p -= 2;
        std::memcpy(p, &kDigitPairs[2 * rest], 2);
    } else {
        p[-1] = static_cast<char>('0' + rest);
    }
    return len;
}

// Needs 21 reserved bytes. Unsigned negation keeps INT64_MIN exact.
inline void put_i64(int64_t v, OutputBuffer &b) noexcept {
    char *out = b.text + b.length;
    uint64_t mag = static_cast<uint64_t>(v);
    if (v < 0) {
        *out++ = '-';
        mag = 0 - mag;
        b.length += 1;
    }
    b.length += put_digits(mag, out);
}

inline bool write_i64(int64_t v, OutputBuffer &b) noexcept {
    if (!reserve(b, 21))
        return false;
    put_i64(v, b);
    return true;
}

inline bool write_u64(uint64_t u, OutputBuffer &b) noexcept {
    if (!reserve(b, 21))
        return false;
    b.length += put_digits(u, b.text + b.length);
    return true;
}

// Ints that compat::read_small_int leaves out, or beyond 64 bits.
bool write_int_slow(PyObject *value, OutputBuffer &b) noexcept;

// An int or int subclass instance (never a bool), by its integer value,
// then Suffix.
template <char Suffix = 0>
[[gnu::always_inline]] inline bool write_int(PyObject *value, OutputBuffer &b) noexcept {
    bool negative;
    uint64_t mag;
    if (compat::read_small_int(value, negative, mag)) {
        if (!reserve(b, 22))
            return false;
        char *out = b.text + b.length;
        if (negative)
            *out++ = '-';
        out += put_digits(mag, out);
        if constexpr (Suffix != 0)
            *out++ = Suffix;
        b.length = static_cast<size_t>(out - b.text);
        return true;
    }
    return write_int_slow(value, b) && (Suffix == 0 || put_byte(b, Suffix));
}

/*=== Floats ===*/

bool write_float_slow(double x, OutputBuffer &b) noexcept;

// Whole numbers up to 2^53 skip the shortest-digit search; everything else,
// -0.0 and non-finite values included, goes out of line. Suffix as for
// write_int.
template <char Suffix = 0>
[[gnu::always_inline]] inline bool write_float(double x, OutputBuffer &b) noexcept {
    if (x >= -9007199254740992.0 && x <= 9007199254740992.0) {
        int64_t i = static_cast<int64_t>(x);
        if (static_cast<double>(i) == x && (i != 0 || !std::signbit(x))) {
            if (!reserve(b, 24))
                return false;
            put_i64(i, b);
            char *out = b.text + b.length;
            std::memcpy(out, ".0", 2);
            if constexpr (Suffix != 0)
                out[2] = Suffix;
            b.length += Suffix ? 3 : 2;
            return true;
        }
    }
    return write_float_slow(x, b) && (Suffix == 0 || put_byte(b, Suffix));
}

/*=== Float runs and rows ===*/

// The member array of a list or tuple, subclass instances included (they
// keep the base's storage), as it is now: Python code may replace it.
inline PyObject *const *members_of(PyObject *seq, bool is_list) noexcept {
    if (is_list)
        return reinterpret_cast<PyListObject *>(seq)->ob_item;
    return reinterpret_cast<PyTupleObject *>(seq)->ob_item;
}

// Shorter runs of floats are written one by one.
constexpr Py_ssize_t kFloatRunMin = 32;

// Rows: exact lists or tuples of 1 to kRowMax exact, finite floats, such as
// coordinate pairs or a 3D position; longer rows are left to the float runs.
constexpr Py_ssize_t kRowMax = 16;

// The members of an exact list or tuple of 1 to kRowMax members, the shape
// of a row, or null.
inline PyObject *const *row_shape(PyObject *obj) noexcept {
    PyObject *const *members;
    if (Py_IS_TYPE(obj, &PyList_Type))
        members = members_of(obj, true);
    else if (Py_IS_TYPE(obj, &PyTuple_Type))
        members = members_of(obj, false);
    else
        return nullptr;
    if (static_cast<size_t>(Py_SIZE(obj) - 1) >= static_cast<size_t>(kRowMax))
        return nullptr;
    return members;
}

// A first look, inline: a row's shape whose first member is an exact float.
// Lists of anything else never pay for a call.
inline bool may_be_row(PyObject *obj) noexcept {
    PyObject *const *members = row_shape(obj);
    return members && Py_IS_TYPE(members[0], &PyFloat_Type);
}

// The longest leading run of exact, finite floats among items[0..n), when
// it holds at least kFloatRunMin of them: returns how many were written (0:
// none, the run was too short), or -1 with an exception pending.
Py_ssize_t write_float_run(PyObject *const *items, Py_ssize_t n, OutputBuffer &b) noexcept;

// The longest leading sequence of rows among items[0..n): returns how many
// were written (0: items[0] is no row), or -1 as for write_float_run.
Py_ssize_t write_float_rows(PyObject *const *items, Py_ssize_t n, OutputBuffer &b) noexcept;

// The floats met in one walk of a container's members: runs of them and
// rows of them go to yyjson's number writer in blocks, each member written
// as the walk and write_float<','> would write it. No Python code runs
// meanwhile; a container's items and size are read afresh at every call.
class FloatBlocks {
public:
    // rows_fit: the container may still hold a container, kMaxDepth allowing.
    FloatBlocks(Py_ssize_t start, bool rows_fit) noexcept : retry_(start), rows_fit_(rows_fit) {}

    // The members of seq (a list when is_list, else a tuple) from pos on
    // that blocks take, item being the one at pos: returns how many were
    // written (0: none, item is the walk's), or -1 with an exception pending.
    [[gnu::always_inline]] Py_ssize_t write(PyObject *item, PyObject *seq, bool is_list,
                                            Py_ssize_t pos, OutputBuffer &b) noexcept {
        if (Py_IS_TYPE(item, &PyFloat_Type)) {
            Py_ssize_t n = Py_SIZE(seq);
            if (pos < retry_ || n - pos < kFloatRunMin)
                return 0;
            PyObject *const *items = members_of(seq, is_list);
            Py_ssize_t written = write_float_run(items + pos, n - pos, b);
            if (written == 0) {
                // Too short: a run that starts among these floats is shorter
                // still, or lies past a non-finite one, which fails first.
                retry_ = pos + 1;
                while (retry_ < n && Py_IS_TYPE(items[retry_], &PyFloat_Type))
                    ++retry_;
            }
            return written;
        }
        if (may_be_row(item) && rows_fit_)
            return write_float_rows(members_of(seq, is_list) + pos, Py_SIZE(seq) - pos, b);
        return 0;
    }

    // A member that stands alone, as in a dict, and is no float: 1 when it
    // was a row and written, 0 when not, -1 as above.
    [[gnu::always_inline]] Py_ssize_t write_row(PyObject *const &member, OutputBuffer &b) noexcept {
        if (may_be_row(member) && rows_fit_)
            return write_float_rows(&member, 1, b);
        return 0;
    }

private:
    Py_ssize_t retry_;  // where a run may be tried next
    bool rows_fit_;
};

/*=== Keys ===*/

bool write_key_other(PyObject *key, OutputBuffer &b) noexcept;

// A key as a JSON string followed by the colon.
inline bool write_key(PyObject *key, OutputBuffer &b) noexcept {
    if (Py_IS_TYPE(key, &PyUnicode_Type)) [[likely]]
        return write_str_object<':'>(key, b);
    return write_key_other(key, b) && put_byte(b, ':');
}

}  // namespace ts::json
