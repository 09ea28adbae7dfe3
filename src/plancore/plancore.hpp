// Shared declarations of tessaro._plancore: the cached interpreter objects,
// the constant groups and the helpers that more than one file uses.
#pragma once

#include "../common/ref.hpp"
#include "constants.hpp"

#include <Python.h>

#include <nanobind/nanobind.h>

#include <cstdint>

namespace ts {

namespace nb = nanobind;

/*=== Cached interpreter objects ===*/

// Filled once per process at module initialisation; every field holds a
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
    PyObject *name_pattern = nullptr;
    PyObject *re_pattern_type = nullptr;
    PyObject *name_is_finite = nullptr;
    PyObject *name_as_tuple = nullptr;
    PyObject *name_seconds = nullptr;
    PyObject *empty_args = nullptr;
    PyObject *uuid_int_descr = nullptr;
    PyObject *uuid_is_safe_descr = nullptr;
    PyObject *object_new = nullptr;
    PyObject *plan_warning = nullptr;
    PyObject *decline_type = nullptr;
    PyObject *enum_meta = nullptr;  // enum.EnumType
    // EnumType's version tag while its __instancecheck__ is type's own, else 0.
    unsigned int enum_meta_plain = 0;
    // Keys the hash of field names that execute_json matches document keys
    // with: drawn from the interpreter's own hash secret.
    uint64_t name_hash_key[2] = {};
    bool initialised = false;
};

namespace detail {
extern CachedObjects g_cached;
}

// Only valid after a successful module initialisation; performs no check.
inline CachedObjects &cached_objects() noexcept { return detail::g_cached; }

/*=== Constant groups (constants.hpp) ===*/

// Python integers for codes and flags are signed 32-bit values narrowed to
// their low byte.
constexpr uint8_t low_byte(int32_t v) noexcept { return static_cast<uint8_t>(v & 0xFF); }

constexpr bool has_flag(uint8_t flags, FieldFlags f) noexcept {
    return (flags & static_cast<uint8_t>(f)) != 0;
}
constexpr bool has_flag(uint8_t flags, ColumnFlags f) noexcept {
    return (flags & static_cast<uint8_t>(f)) != 0;
}

/*=== Text ===*/

// Space and the code points 9 to 13: what TRIM and a blank row value mean by
// white space.
constexpr bool is_ascii_space(Py_UCS4 ch) noexcept { return ch == ' ' || (ch >= 9 && ch <= 13); }

/*=== UUID fast path ===*/

// New reference to a uuid.UUID; or null with no exception pending (declined);
// or null with an exception pending (failure). Tell the two apart with
// PyErr_Occurred().
PyObject *build_uuid(PyObject *obj) noexcept;

/*=== Row conversion by type code ===*/

// Lenient, for a non-None column value: new reference, or null meaning not
// handled, with or without an exception pending (the caller discards it, or
// fails with one not to discard: errors.hpp).
PyObject *convert_row_value(uint8_t code, PyObject *v) noexcept;
// The codes that convert_row_value() handles at all.
bool row_converts(uint8_t code) noexcept;
// Decimal(str(v)): for a float, the decimal of its shortest round-trip
// text (0.1 gives Decimal("0.1")). The row converter's DECIMAL rule, also
// a DECIMAL field's under DECIMAL_FROM_FLOAT. New reference, or null with
// an exception pending.
PyObject *decimal_of_text(PyObject *v) noexcept;

/*=== Registration, one function per file ===*/

void register_uuid(nb::module_ &m);
void register_convert(nb::module_ &m);
void register_row_plan(nb::module_ &m);
void register_field_plan(nb::module_ &m);

}  // namespace ts
