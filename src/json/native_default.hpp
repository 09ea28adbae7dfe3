// native_default, the ready-made default hook for dates, times, UUIDs,
// decimals and enumeration members, and the route by which dumps writes
// their text without calling the hook through Python.
#pragma once

#include "../common/compat.hpp"
#include "buffer.hpp"

#include <Python.h>

namespace ts::json {

// The interpreter objects native_default works with: one record for the
// process, since the module loads in the main interpreter only. Every field
// holds a strong reference that is never released. `function` is set when
// the module is made; the rest by one cold function at the first call, as
// importing uuid and decimal with the module would cost every import of it
// some 10 ms.
struct KnownObjects {
    PyObject *function = nullptr;  // the object users pass as default=
    // The type of native_default_then's compositions, set with `function`.
    PyTypeObject *then_type = nullptr;
    // The modules whose attributes the Python definition reads at each call
    // (datetime.date, datetime.time, uuid.UUID, decimal.Decimal, enum.Enum),
    // and what those attributes were at the first call.
    PyObject *datetime_module = nullptr, *uuid_module = nullptr;
    PyObject *decimal_module = nullptr, *enum_module = nullptr;
    PyObject *uuid = nullptr, *decimal = nullptr, *enum_base = nullptr;
    // UUID's `int` slot, __str__ and its code; Enum's `value` property, the
    // property's class, that class's MRO and __get__, and the property's
    // getter (fget), with their code: as uuid and enum defined them, or null
    // when they were not what the native routes assume, and those routes are
    // then never taken.
    PyObject *uuid_int = nullptr, *uuid_str = nullptr, *uuid_str_code = nullptr;
    // The other form of UUID.__str__ (3.14 on): it reads `hex`, a property
    // whose getter reads `bytes`, another whose getter reads `int`. The two
    // properties and their getters with their code when __str__ has that
    // form, else null; and property's own `fget` member, by which the
    // getters are read.
    PyObject *uuid_hex = nullptr, *uuid_hex_fget = nullptr, *uuid_hex_code = nullptr;
    PyObject *uuid_bytes = nullptr, *uuid_bytes_fget = nullptr, *uuid_bytes_code = nullptr;
    PyObject *property_fget = nullptr;
    PyObject *enum_value = nullptr, *enum_property = nullptr, *enum_property_mro = nullptr;
    PyObject *enum_get = nullptr, *enum_get_code = nullptr;
    PyObject *enum_fget = nullptr, *enum_fget_code = nullptr;
    PyObject *s_isoformat = nullptr, *s_utcoffset = nullptr, *s_value = nullptr;
    PyObject *s_value_ = nullptr, *s_int = nullptr, *s_str = nullptr;
    PyObject *s_class = nullptr, *s_instancecheck = nullptr, *s_fget = nullptr;
    PyObject *s_get = nullptr, *s_date = nullptr, *s_time = nullptr;
    PyObject *s_uuid = nullptr, *s_decimal = nullptr, *s_enum = nullptr;
    PyObject *s_hex = nullptr, *s_bytes = nullptr;
    // date, time, UUID and Decimal all have type as their metaclass, so
    // isinstance checks them by type(obj) and obj.__class__ alone.
    bool plain_metaclasses = false;
    // Decimal is decimal's C class, whose str() runs no Python code.
    bool decimal_is_builtin = false;
    // The four modules were plain modules at the first call, and their
    // dicts are watched.
    bool modules_watched = false;
    bool filled = false;  // every field but `function` and `then_type`

    // What the dicts the routes read from (the four modules', UUID's and
    // those of the property's classes) held when last read, valid while
    // `watch` says they have not changed since.
    struct Routes {
        bool bound = false;       // the module attributes are the classes above
        bool uuid = false;        // UUID's `int` and __str__ are as recorded
        bool enum_value = false;  // Enum's property reads fget as recorded
    };
    Routes routes;
    compat::WatchedDicts watch;

    // Enumeration classes whose members the definition checks the same way
    // each time (native_default.cpp: member_class_plain), valid while their
    // version tags and that of Enum's metaclass stay: a table by address.
    // The types are borrowed and only compared: a tag is never given twice.
    struct MemberClass {
        PyTypeObject *type = nullptr;
        unsigned int tag = 0, meta_tag = 0;
    };
    static constexpr int kMemberClasses = 16;
    MemberClass member_classes[kMemberClasses];

    // Values of the kinds native_default writes itself (exact dates, times
    // and UUIDs, a member's value read as `_value_`) that took the
    // definition's own route instead, and calls that read the module
    // attributes again: what tests read to keep those routes open on every
    // interpreter (tessaro._json._definition_routes).
    Py_ssize_t definition_routes = 0;
};

namespace detail {
extern KnownObjects g_known;
}

inline const KnownObjects &known_objects() noexcept { return detail::g_known; }

// Keeps fn, the module's native_default, as known_objects().function; dumps
// recognises its hook by this pointer.
void remember_native_default(PyObject *fn) noexcept;

// KnownObjects::definition_routes so far.
Py_ssize_t definition_routes() noexcept;

// native_default(obj), or with `then` native_default_then(then)(obj): a
// new reference, or null with an exception pending.
PyObject *native_default(PyObject *obj, PyObject *then = nullptr) noexcept;

// dumps' hook call when the hook is native_default (then null) or one of
// native_default_then's compositions (then its hook): true when the JSON
// string of value's text was written straight into b. Otherwise replaced
// holds the hook's answer for value as a new reference, or is null with an
// exception pending.
bool write_native_default(PyObject *value, PyObject *then, OutputBuffer &b,
                          PyObject *&replaced) noexcept;

// dumps' first try, ahead of the hook's call, for a value whose hook is
// native_default or a composition: 1 when value is an exact date, datetime
// or time (with no time zone or UTC), UUID or Decimal, or a member of a
// plain enumeration class with such a value or a plain scalar, whose text
// was written with no Python code run; 0 when it is none of these or the hook
// must decide (nothing written, nothing pending); -1 with an exception
// pending.
int write_exact_known(PyObject *value, OutputBuffer &b) noexcept;

/*=== native_default_then (native_default_then.cpp) ===*/

// What native_default_then(hook) returns: native_default's answer for what
// it takes, hook(obj) for the rest. The hook is set once and never changes.
struct NativeDefaultThen {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *hook;
};

// Makes the compositions' type, kept as known_objects().then_type; once, as
// the module is made. False with an exception pending.
bool make_native_default_then_type(const char *module) noexcept;

// native_default_then(hook): a new reference, or null with an exception pending.
PyObject *native_default_then(PyObject *hook) noexcept;

// The hook of fn (borrowed) when fn is one of the compositions, else null.
inline PyObject *composed_hook(PyObject *fn) noexcept {
    return Py_IS_TYPE(fn, detail::g_known.then_type)
               ? reinterpret_cast<NativeDefaultThen *>(fn)->hook
               : nullptr;
}

}  // namespace ts::json
