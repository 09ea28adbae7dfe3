// UUID fast path: recognises the common UUID text forms and builds uuid.UUID
// objects without running the class's constructor.
#include "plancore.hpp"

#include <cstring>

namespace ts {

namespace {

// Non-zero exactly for '0'-'9', 'A'-'F' and 'a'-'f'.
constexpr std::array<uint8_t, 256> kHexDigit = [] {
    std::array<uint8_t, 256> t{};
    for (int c = '0'; c <= '9'; ++c)
        t[c] = 1;
    for (int c = 'a'; c <= 'f'; ++c)
        t[c] = 1;
    for (int c = 'A'; c <= 'F'; ++c)
        t[c] = 1;
    return t;
}();

bool is_hex(char c) noexcept { return kHexDigit[static_cast<uint8_t>(c)] != 0; }

// Copies n hex digits, failing on the first other byte.
bool copy_hex(const char *src, size_t n, char *dst) noexcept {
    for (size_t i = 0; i < n; ++i) {
        if (!is_hex(src[i]))
            return false;
        dst[i] = src[i];
    }
    return true;
}

constexpr char kUrnPrefix[] = "urn:uuid:";
constexpr Py_ssize_t kUrnLen = sizeof(kUrnPrefix) - 1;

// Offset and length of the five groups of the hyphenated form.
constexpr std::array<std::array<uint8_t, 2>, 5> kGroups{{{0, 8}, {9, 4}, {14, 4}, {19, 4}, {24, 12}}};
constexpr std::array<uint8_t, 4> kHyphens{8, 13, 18, 23};

}  // namespace

bool parse_uuid_hex(const char *text, Py_ssize_t len, char out[33]) noexcept {
    if (len >= kUrnLen && std::memcmp(text, kUrnPrefix, kUrnLen) == 0) {
        text += kUrnLen;
        len -= kUrnLen;
    }
    if (len >= 2 && text[0] == '{' && text[len - 1] == '}') {
        text += 1;
        len -= 2;
    }
    if (len == 32) {
        if (!copy_hex(text, 32, out))
            return false;
        out[32] = '\0';
        return true;
    }
    if (len == 36) {
        for (uint8_t pos : kHyphens)
            if (text[pos] != '-')
                return false;
        char *dst = out;
        for (const auto &g : kGroups) {
            if (!copy_hex(text + g[0], g[1], dst))
                return false;
            dst += g[1];
        }
        out[32] = '\0';
        return true;
    }
    return false;
}

PyObject *build_uuid(PyObject *obj) noexcept {
    Py_ssize_t len = 0;
    const char *text = PyUnicode_AsUTF8AndSize(obj, &len);
    if (!text)
        return nullptr;

    char hex[33];
    if (!parse_uuid_hex(text, len, hex))
        return nullptr;

    Ref value(PyLong_FromString(hex, nullptr, 16));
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
