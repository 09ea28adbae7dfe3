// native_default, the ready-made default hook for dates, times, UUIDs,
// decimals and enumeration members, and the route by which dumps writes
// their text without calling the hook through Python.
#pragma once

#include <Python.h>

#include "buffer.hpp"

namespace ts::json {

// The interpreter objects native_default works with: one record for the
// process, since the module loads in the main interpreter only. Every field
// holds a strong reference that is never released. `function` is set when
// the module is made; the rest by one cold function at the first call, as
// importing uuid and decimal with the module would cost every import of it
// some 10 ms.
struct KnownObjects {
    PyObject *function = nullptr;  // the object users pass as default=
    PyObject *uuid = nullptr, *decimal = nullptr, *enum_base = nullptr;
    // UUID's `int` slot and __str__, and Enum's `value` property, as the
    // classes defined them; null when they were not what the native routes
    // assume, and those routes are then not taken.
    PyObject *uuid_int = nullptr, *uuid_str = nullptr, *enum_value = nullptr;
    PyObject *s_isoformat = nullptr, *s_utcoffset = nullptr, *s_value = nullptr;
    PyObject *s_value_ = nullptr, *s_int = nullptr, *s_str = nullptr;
    PyObject *s_class = nullptr, *s_instancecheck = nullptr;
    // date, time, UUID and Decimal all have type as their metaclass, so
    // isinstance checks them by type(obj) and obj.__class__ alone.
    bool plain_metaclasses = false;
    bool filled = false;  // every field but `function`
};

namespace detail {
extern KnownObjects g_known;
}

inline const KnownObjects &known_objects() noexcept { return detail::g_known; }

// Keeps fn, the module's native_default, as known_objects().function; dumps
// recognises its hook by this pointer.
void remember_native_default(PyObject *fn) noexcept;

// native_default(obj): a new reference, or null with an exception pending.
PyObject *native_default(PyObject *obj) noexcept;

// dumps' hook call when the hook is native_default: true when the JSON
// string of value's text was written straight into b. Otherwise replaced
// holds native_default(value) as a new reference, or is null with an
// exception pending.
bool write_native_default(PyObject *value, OutputBuffer &b, PyObject *&replaced) noexcept;

}  // namespace ts::json
