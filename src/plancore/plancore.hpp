// Shared declarations of tessaro._plancore: the cached interpreter objects,
// the constant groups and the helpers that the converters and plans use.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ts {

namespace nb = nanobind;

/*=== Owning reference ===*/

// Holds one strong reference and releases it on every exit; release() hands
// it over at the single success exit.
class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(PyObject *steal) noexcept : p_(steal) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref &operator=(Ref &&o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    static Ref borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    PyObject *get() const noexcept { return p_; }
    PyObject *release() noexcept {
        PyObject *p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(PyObject *steal = nullptr) noexcept {
        PyObject *old = p_;
        p_ = steal;
        Py_XDECREF(old);
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject *p_ = nullptr;
};

/*=== Cached interpreter objects ===*/

// Filled once per process by init_cached_objects(); every field holds a
// strong reference that is never released.
struct CachedObjects {
    PyObject *date_fromisoformat = nullptr;
    PyObject *datetime_fromisoformat = nullptr;
    PyObject *time_fromisoformat = nullptr;
    PyObject *date_type = nullptr;
    PyObject *datetime_type = nullptr;
    PyObject *time_type = nullptr;
    PyObject *timedelta_type = nullptr;
    PyObject *decimal_type = nullptr;
    PyObject *json_loads = nullptr;
    PyObject *uuid_type = nullptr;
    PyObject *safe_uuid_unknown = nullptr;
    PyObject *name_int = nullptr;
    PyObject *name_is_safe = nullptr;
    PyObject *name_search = nullptr;
    PyObject *name_is_finite = nullptr;
    PyObject *name_as_tuple = nullptr;
    PyObject *name_seconds = nullptr;
    PyObject *empty_args = nullptr;
    PyObject *uuid_int_descr = nullptr;
    PyObject *uuid_is_safe_descr = nullptr;
    bool initialised = false;
};

namespace detail {
extern CachedObjects g_cached;
}

// Only valid after a successful module initialisation; performs no check.
inline CachedObjects &cached_objects() noexcept { return detail::g_cached; }

bool init_cached_objects() noexcept;
PyObject *import_attr(const char *module, const char *attr) noexcept;

/*=== Constant groups ===*/

enum class TypeCode : uint8_t {
    PASSTHROUGH = 0,
    STR = 1,
    INT = 2,
    FLOAT = 3,
    BOOL = 4,
    DATE = 5,
    DATETIME = 6,
    TIME = 7,
    DECIMAL = 8,
    UUID = 9,
    JSON = 10,
    BYTES = 11,
    DURATION = 14,
    CHOICE = 15,
    ENUM = 17,
    NESTED = 18,
    UNSUPPORTED = 255,
};

enum class ContainerKind : uint8_t {
    NONE = 0,
    LIST = 1,
    SET = 2,
    TUPLE = 3,
    DICT = 4,
};

enum class FieldFlags : uint8_t {
    REQUIRED = 1,
    ALLOW_NULL = 2,
    HAS_DEFAULT = 4,
    READ_ONLY = 8,
    TRIM = 16,
    ALLOW_BLANK = 32,
};

enum class ColumnFlags : uint8_t {
    FK_WRAP = 1,
    NULLABLE = 2,
};

// Python integers for codes and flags are signed 32-bit values narrowed to
// their low byte.
constexpr uint8_t low_byte(int32_t v) noexcept { return static_cast<uint8_t>(v & 0xFF); }

constexpr bool has_flag(uint8_t flags, FieldFlags f) noexcept {
    return (flags & static_cast<uint8_t>(f)) != 0;
}
constexpr bool has_flag(uint8_t flags, ColumnFlags f) noexcept {
    return (flags & static_cast<uint8_t>(f)) != 0;
}

/*=== Plan execution ===*/

// Counts one running execute of a plan: Python code called from it may reach
// the plan again, and changes to the plan are refused while the count is set.
class ExecutingGuard {
public:
    explicit ExecutingGuard(uint32_t &count) noexcept : count_(count) { ++count_; }
    ~ExecutingGuard() { --count_; }
    ExecutingGuard(const ExecutingGuard &) = delete;
    ExecutingGuard &operator=(const ExecutingGuard &) = delete;

private:
    uint32_t &count_;
};

// Finds a plan's keys in a dict that holds them in the plan's order, as
// loads() and row factories build them: the entry after the last one found
// is checked first (exact str against exact str name, by identity or text),
// and only a miss pays for a lookup. A skipped lookup would have found the
// same entry and run no Python code unless the dict also holds a key whose
// equality is Python code and whose hash matches the name's; confirm() looks
// for such keys past the walked entries once the plan is done.
class KeyWalk {
public:
    // Borrowed value; null when missing, with an exception when the lookup
    // raised. Forced inline: clang keeps it out of line where g++ inlines it.
    [[gnu::always_inline]] PyObject *find(PyObject *dict, PyObject *name) noexcept {
        if (PyUnicode_CheckExact(name)) {
            // Read now, not earlier: Python code run in between may have
            // changed the dict.
            Py_ssize_t pos = pos_;
            PyObject *k, *v;
            if (PyDict_Next(dict, &pos, &k, &v) && (k == name || same_text(k, name))) {
                pos_ = pos;
                walked_ = true;
                return v;
            }
        }
        return PyDict_GetItemWithError(dict, name);
    }

    // False when a skipped lookup might have asked a key by Python code:
    // the caller then declines.
    bool confirm(PyObject *dict) const noexcept {
        if (!walked_)
            return true;
        Py_ssize_t pos = pos_;
        PyObject *k, *v;
        while (PyDict_Next(dict, &pos, &k, &v)) {
            if (!native_key(k))
                return false;
        }
        return true;
    }

private:
    // Equal exact str objects, as a dict compares them.
    static bool same_text(PyObject *key, PyObject *name) noexcept {
        if (!PyUnicode_CheckExact(key))
            return false;
#if PY_VERSION_HEX < 0x030C0000
        if (!PyUnicode_IS_READY(key) || !PyUnicode_IS_READY(name))
            return false;  // legacy strings: the lookup readies them
#endif
        Py_ssize_t len = PyUnicode_GET_LENGTH(key);
        int kind = PyUnicode_KIND(key);
        return len == PyUnicode_GET_LENGTH(name) && kind == PyUnicode_KIND(name) &&
               std::memcmp(PyUnicode_DATA(key), PyUnicode_DATA(name),
                           static_cast<size_t>(len) * static_cast<size_t>(kind)) == 0;
    }

    // Keys that a lookup compares with a str name natively: their type's
    // comparison is a built-in one (a class without __eq__ inherits
    // object's). Equal keys with equal hashes never coexist in a dict, so
    // such a key cannot change what a lookup of a walked name finds.
    static bool native_key(PyObject *k) noexcept {
        richcmpfunc f = Py_TYPE(k)->tp_richcompare;
        return k == Py_None || f == nullptr || f == PyUnicode_Type.tp_richcompare ||
               f == PyBaseObject_Type.tp_richcompare || f == PyLong_Type.tp_richcompare ||
               f == PyFloat_Type.tp_richcompare || f == PyTuple_Type.tp_richcompare ||
               f == PyBytes_Type.tp_richcompare || f == PyFrozenSet_Type.tp_richcompare ||
               f == PyComplex_Type.tp_richcompare;
    }

    Py_ssize_t pos_ = 0;
    bool walked_ = false;
};

/*=== UUID fast path ===*/

// Fills out with the 16 big-endian bytes when the text has an accepted form;
// never raises, never allocates.
bool parse_uuid_bytes(const char *text, Py_ssize_t len, uint8_t out[16]) noexcept;

// New reference to a uuid.UUID; or null with no exception pending (declined);
// or null with an exception pending (failure). Tell the two apart with
// PyErr_Occurred().
PyObject *build_uuid(PyObject *obj) noexcept;

/*=== Conversion by type code ===*/

// Strict: new reference, or null with an exception pending; codes it cannot
// run raise SystemError.
PyObject *convert_value(uint8_t code, PyObject *v) noexcept;

// Lenient, for a non-None column value: new reference, or null meaning not
// handled, with or without an exception pending (the caller clears it).
PyObject *convert_row_value(uint8_t code, PyObject *v) noexcept;

// For an exact str: -1 when not ASCII-only, 1 when empty or only ASCII
// whitespace (space, 9-13), else 0. Never raises.
int is_blank_ascii(PyObject *s) noexcept;

/*=== Payload validation ===*/

// Outcome of every validation step: Ok comes with a new reference, Fallback
// with no exception pending, Error with a Python exception pending.
enum class CheckResult : uint8_t { Ok, Fallback, Error };

struct CompiledField;

// Coercion of one present, non-None payload value by the field's code; on Ok
// *out holds a new reference. The element rule serves container members.
CheckResult coerce_value(PyObject *value, const CompiledField &f, PyObject **out) noexcept;
CheckResult coerce_element(PyObject *value, const CompiledField &f, PyObject **out) noexcept;

/*=== Registration, one function per file ===*/

void register_uuid(nb::module_ &m);
void register_convert(nb::module_ &m);
void register_row_plan(nb::module_ &m);
void register_field_plan(nb::module_ &m);

}  // namespace ts
