// Decoding of non-ASCII UTF-8 text into str objects, sized once from the
// bytes.
#include "decode_str.hpp"

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ts::json {

namespace {

inline bool is_continuation(uint8_t c) noexcept { return (c & 0xC0) == 0x80; }

#if defined(__SSE2__)
// The 16 bytes of v as 16 code units of T at out.
template <typename T>
inline void widen16(__m128i v, T *out) noexcept {
    if constexpr (sizeof(T) == 1) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
    } else {
        __m128i zero = _mm_setzero_si128();
        __m128i lo = _mm_unpacklo_epi8(v, zero);
        __m128i hi = _mm_unpackhi_epi8(v, zero);
        if constexpr (sizeof(T) == 2) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), lo);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8), hi);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi16(lo, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4), _mm_unpackhi_epi16(lo, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8), _mm_unpacklo_epi16(hi, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 12), _mm_unpackhi_epi16(hi, zero));
        }
    }
}
#endif

// Writes the code points of `n` bytes of UTF-8 into `out`, which has room for
// `count`, and returns true when the text is valid UTF-8 of exactly `count`
// code points, each encoded by a lead byte this kind admits (up to C3 for one
// byte, EF for two). Every code point starts at a byte that is not a
// continuation byte, and `count` is the number of those, so nothing is ever
// written past `count`.
template <typename T>
bool utf8_to(T *out, size_t count, const uint8_t *s, size_t n) noexcept {
    size_t i = 0, j = 0;
    while (i < n) {
        uint8_t c = s[i];
        if (c < 0x80) {
#if defined(__SSE2__)
            // A block is stored whole and kept up to its first non-ASCII byte.
            if (i + 16 <= n && j + 16 <= count) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
                widen16(v, out + j);
                unsigned m = static_cast<unsigned>(_mm_movemask_epi8(v));
                size_t k = m ? static_cast<size_t>(std::countr_zero(m)) : 16;
                i += k;
                j += k;
                continue;
            }
#endif
            out[j++] = T(c);
            i += 1;
            continue;
        }
        Py_UCS4 cp;
        if (c < 0xE0) {
            if (c < 0xC2 || (sizeof(T) == 1 && c > 0xC3) || i + 1 >= n ||
                !is_continuation(s[i + 1]))
                return false;
            cp = (static_cast<Py_UCS4>(c & 0x1F) << 6) | (s[i + 1] & 0x3F);
            i += 2;
        } else if (sizeof(T) >= 2 && c < 0xF0) {
            if (i + 2 >= n)
                return false;
            unsigned c1 = s[i + 1] ^ 0x80u, c2 = s[i + 2] ^ 0x80u;  // below 0x40: continuation
            cp = (static_cast<Py_UCS4>(c & 0x0F) << 12) | (c1 << 6) | c2;
            // No overlong forms, no surrogates.
            if ((c1 | c2) >= 0x40 || cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))
                return false;
            i += 3;
        } else if (sizeof(T) == 4 && c < 0xF5) {
            if (i + 3 >= n)
                return false;
            unsigned c1 = s[i + 1] ^ 0x80u, c2 = s[i + 2] ^ 0x80u, c3 = s[i + 3] ^ 0x80u;
            cp = (static_cast<Py_UCS4>(c & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
            if ((c1 | c2 | c3) >= 0x40 || cp < 0x10000 || cp > 0x10FFFF)
                return false;
            i += 4;
        } else {
            return false;
        }
        out[j++] = T(cp);
    }
    return j == count;
}

// Number of continuation bytes and the largest byte of s[0..n).
void measure(const uint8_t *s, size_t n, size_t &continuation, uint8_t &largest) noexcept {
    size_t i = 0, cont = 0;
    uint8_t top = 0;
#if defined(__SSE2__)
    if (n >= 16) {
        __m128i zero = _mm_setzero_si128();
        __m128i top_v = zero, counts = zero, sums = zero;
        // Byte counters are summed up before they can wrap.
        unsigned blocks = 0;
        for (; i + 16 <= n; i += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
            top_v = _mm_max_epu8(top_v, v);
            // 0x80..0xBF are the signed bytes below -64.
            counts = _mm_sub_epi8(counts, _mm_cmplt_epi8(v, _mm_set1_epi8(-64)));
            if (++blocks == 255) {
                sums = _mm_add_epi64(sums, _mm_sad_epu8(counts, zero));
                counts = zero;
                blocks = 0;
            }
        }
        sums = _mm_add_epi64(sums, _mm_sad_epu8(counts, zero));
        alignas(16) uint64_t halves[2];
        _mm_store_si128(reinterpret_cast<__m128i *>(halves), sums);
        cont = static_cast<size_t>(halves[0] + halves[1]);
        top_v = _mm_max_epu8(top_v, _mm_srli_si128(top_v, 8));
        top_v = _mm_max_epu8(top_v, _mm_srli_si128(top_v, 4));
        top_v = _mm_max_epu8(top_v, _mm_srli_si128(top_v, 2));
        top_v = _mm_max_epu8(top_v, _mm_srli_si128(top_v, 1));
        top = static_cast<uint8_t>(_mm_cvtsi128_si32(top_v));
    }
#endif
    for (; i < n; ++i) {
        cont += is_continuation(s[i]);
        top = s[i] > top ? s[i] : top;
    }
    continuation = cont;
    largest = top;
}

}  // namespace

// Decodes non-ASCII UTF-8 into a str of the narrowest kind. The bytes give both
// the code point count (non-continuation bytes) and the widest kind (largest
// lead byte), so the str is allocated once at its final size. Valid text whose
// largest byte is a lead of two bytes up to C3, of up to three bytes or of
// four holds a code point that needs exactly that kind. Anything else, which
// the reader never lets through, goes to the interpreter's decoder.
[[gnu::noinline]] PyObject *decode_utf8(const char *text, size_t n) noexcept {
    const uint8_t *s = reinterpret_cast<const uint8_t *>(text);
    size_t continuation;
    uint8_t largest;
    measure(s, n, continuation, largest);
    if (largest < 0x80)  // not reached from make_str; ASCII needs its own kind
        return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(n), "strict");
    size_t count = n - continuation;
    Py_UCS4 max_char = largest < 0xC4 ? 0xFF : largest < 0xF0 ? 0xFFFF : 0x10FFFF;
    PyObject *str = PyUnicode_New(static_cast<Py_ssize_t>(count), max_char);
    if (!str)
        return nullptr;
    bool ok;
    switch (PyUnicode_KIND(str)) {
    case PyUnicode_1BYTE_KIND:
        ok = utf8_to(PyUnicode_1BYTE_DATA(str), count, s, n);
        break;
    case PyUnicode_2BYTE_KIND:
        ok = utf8_to(PyUnicode_2BYTE_DATA(str), count, s, n);
        break;
    default:
        ok = utf8_to(PyUnicode_4BYTE_DATA(str), count, s, n);
        break;
    }
    if (!ok) {
        Py_DECREF(str);
        return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(n), "strict");
    }
    return str;
}

}  // namespace ts::json
