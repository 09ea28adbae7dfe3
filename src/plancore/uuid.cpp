// UUID fast path: recognises the common UUID text forms and builds uuid.UUID
// objects without running the class's constructor.
#include "../common/compat.hpp"
#include "plancore.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace ts {

namespace {

// Eight text bytes as one word, the first byte lowest.
inline uint64_t load_le64(const char *src) noexcept {
    uint64_t w;
    std::memcpy(&w, src, 8);
    if constexpr (std::endian::native == std::endian::big)
        w = __builtin_bswap64(w);
    return w;
}

// Eight hex digits to their four bytes, all lanes at once; false when any
// byte is not a hex digit (out is written either way).
bool decode8(const char *src, uint8_t out[4]) noexcept {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    uint64_t w = load_le64(src);
    if (w & kHigh)
        return false;
    // Bytes are below 0x80 from here, so adding up to 0x80 - c to each
    // lane sets its top bit exactly when the byte is >= c, with no carry.
    auto at_least = [](uint64_t x, uint8_t c) { return x + (0x80 - c) * kOnes; };
    uint64_t digit = at_least(w, '0') & ~at_least(w, '9' + 1) & kHigh;
    uint64_t folded = w | 0x20 * kOnes;  // 'A'-'F' onto 'a'-'f'
    uint64_t letter = at_least(folded, 'a') & ~at_least(folded, 'f' + 1) & kHigh;
    if ((digit | letter) != kHigh)
        return false;
    // A digit's value is its low nibble, plus 9 for a letter.
    uint64_t v = (w & 0x0F * kOnes) + (letter >> 7) * 9;
    // Pairs of lanes to one byte, the first digit high; then the four
    // bytes side by side.
    v = ((v << 4) | (v >> 8)) & 0x00FF00FF00FF00FFULL;
    v = (v | (v >> 8)) & 0x0000FFFF0000FFFFULL;
    v = (v | (v >> 16)) & 0xFFFFFFFFULL;
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(v >> (8 * i));
    return true;
}

// Big-endian bytes of 32 hex digits.
bool decode32(const char *src, uint8_t out[16]) noexcept {
    return decode8(src, out) & decode8(src + 8, out + 4) & decode8(src + 16, out + 8) &
           decode8(src + 24, out + 12);
}

constexpr char kUrnPrefix[] = "urn:uuid:";
constexpr Py_ssize_t kUrnLen = sizeof(kUrnPrefix) - 1;

// Offset and length of the five groups of the hyphenated form.
constexpr std::array<std::array<uint8_t, 2>, 5> kGroups{
    {{0, 8}, {9, 4}, {14, 4}, {19, 4}, {24, 12}}};
constexpr std::array<uint8_t, 4> kHyphens{8, 13, 18, 23};

// Where the digits of an accepted form start, after the prefix and braces;
// *grouped tells the hyphenated layout. Null for any other shape; the digits
// themselves are not yet checked.
const char *locate_digits(const char *text, Py_ssize_t len, bool *grouped) noexcept {
    if (len >= kUrnLen && std::memcmp(text, kUrnPrefix, kUrnLen) == 0) {
        text += kUrnLen;
        len -= kUrnLen;
    }
    if (len >= 2 && text[0] == '{' && text[len - 1] == '}') {
        text += 1;
        len -= 2;
    }
    if (len == 32) {
        *grouped = false;
        return text;
    }
    if (len == 36) {
        for (uint8_t pos : kHyphens)
            if (text[pos] != '-')
                return nullptr;
        *grouped = true;
        return text;
    }
    return nullptr;
}

// The 16 big-endian bytes of an accepted form, straight from the text; never
// raises, never allocates.
bool parse_uuid_bytes(const char *text, Py_ssize_t len, uint8_t out[16]) noexcept {
    bool grouped = false;
    const char *digits = locate_digits(text, len, &grouped);
    if (!digits)
        return false;
    if (!grouped)
        return decode32(digits, out);
    char packed[32];
    char *dst = packed;
    for (const auto &g : kGroups) {
        std::memcpy(dst, digits + g[0], g[1]);
        dst += g[1];
    }
    return decode32(packed, out);
}

}  // namespace

PyObject *build_uuid(PyObject *obj) noexcept {
    Py_ssize_t len = 0;
    const char *text = PyUnicode_AsUTF8AndSize(obj, &len);
    if (!text)
        return nullptr;

    uint8_t bytes[16];
    if (!parse_uuid_bytes(text, len, bytes))
        return nullptr;

    Ref value(compat::uint128_from_bytes(bytes));
    if (!value)
        return nullptr;

    const CachedObjects &c = cached_objects();
    auto *type = reinterpret_cast<PyTypeObject *>(c.uuid_type);
    // The allocation slot alone: neither __new__ nor __init__ runs.
    Ref inst(type->tp_alloc(type, 0));
    if (!inst)
        return nullptr;

    // Slot setters bypass UUID.__setattr__, which forbids every assignment.
    if (Py_TYPE(c.uuid_int_descr)->tp_descr_set(c.uuid_int_descr, inst.get(), value.get()) < 0)
        return nullptr;
    value.reset();
    if (Py_TYPE(c.uuid_is_safe_descr)
            ->tp_descr_set(c.uuid_is_safe_descr, inst.get(), c.safe_uuid_unknown) < 0)
        return nullptr;
    return inst.release();
}

/*=== Python binding ===*/

void register_uuid(nb::module_ &m) {
    m.def(
        "uuid_from_string",
        [](nb::handle s) -> nb::object {
            PyObject *res = build_uuid(s.ptr());
            if (res)
                return nb::steal(res);
            if (PyErr_Occurred())
                throw nb::python_error();
            return nb::none();
        },
        nb::arg("s"), nb::sig("def uuid_from_string(s: str) -> uuid.UUID | None"),
        "Parse a canonical UUID string. None means 'not handled -- use uuid.UUID'.");
}

}  // namespace ts
