// Payload value coercion: turns one present, non-None payload value into the
// value of the validated dict by the field's type code, or declines it.
#include "coerce.hpp"

#include <cmath>

namespace ts {

/*=== Rules by type code ===*/

namespace {

// Hands the input itself back. The added reference means the caller owns exactly one reference to
// *out whether the value was reused or newly built, so it can release both the same way.
inline CheckResult ok_same(PyObject *value, PyObject **out) noexcept {
    Py_INCREF(value);
    *out = value;
    return CheckResult::Ok;
}

// Takes over a new reference, or turns a raised exception into Fallback.
inline CheckResult ok_or_fallback(PyObject *made, PyObject **out) noexcept {
    // In the rules here, Fallback leaves no exception pending, while Error leaves the raised one
    // set for the caller. Clearing is harmless when nothing was raised, so a builder may also
    // return null just to decline.
    if (!made) {
        PyErr_Clear();
        return CheckResult::Fallback;
    }
    *out = made;
    return CheckResult::Ok;
}

// Space and the code points 9 to 13.
inline bool is_edge_space(Py_UCS4 ch) noexcept { return ch == ' ' || (ch >= 9 && ch <= 13); }

// Accepts exact str only; a subclass instance is declined. No new string is ever built: the result
// is either the input object or a Fallback.
CheckResult coerce_str(PyObject *value, uint8_t flags, PyObject **out) noexcept {
    if (!PyUnicode_CheckExact(value))
        return CheckResult::Fallback;
    Py_ssize_t len = PyUnicode_GetLength(value);  // also readies a legacy string
    if (len < 0) {
        PyErr_Clear();
        return CheckResult::Fallback;
    }
    if (has_flag(flags, FieldFlags::TRIM)) {
        // Only ASCII is judged natively; trimming itself is left to Python.
        if (!PyUnicode_IS_ASCII(value))
            return CheckResult::Fallback;
        // An empty string must skip this block, since s[len - 1] would read before the buffer. It
        // drops to the blank test below instead. Looking at the two ends is enough because inner
        // spaces stay: "a b" passes, " a" and "a\n" decline.
        if (len > 0) {
            const Py_UCS1 *s = PyUnicode_1BYTE_DATA(value);
            if (is_edge_space(s[0]) || is_edge_space(s[len - 1]))
                return CheckResult::Fallback;
            return ok_same(value, out);
        }
    }
    if (len == 0 && !has_flag(flags, FieldFlags::ALLOW_BLANK))
        return CheckResult::Fallback;
    return ok_same(value, out);
}

// Compares exact types, because bool is a subclass of int and an ordinary PyLong_Check would let
// True through as 1.
CheckResult coerce_int(PyObject *value, PyObject **out) noexcept {
    PyTypeObject *t = Py_TYPE(value);
    if (t == &PyLong_Type)
        return ok_same(value, out);
    if (t == &PyFloat_Type) {
        double d = PyFloat_AS_DOUBLE(value);
        // Only whole floats convert, so no fraction is lost silently: 3.0 gives 3, 3.5 declines.
        // The finite test comes first because floor(inf) equals inf and would pass the second one.
        if (!std::isfinite(d) || d != std::floor(d))
            return CheckResult::Fallback;
        PyObject *made = PyLong_FromDouble(d);
        if (!made)
            return CheckResult::Error;
        *out = made;
        return CheckResult::Ok;
    }
    // Python's own int parser in base 10, so " 1_000 " gives 1000, while "3.0", "" and "0x10"
    // raise ValueError and end as Fallback.
    if (t == &PyUnicode_Type)
        return ok_or_fallback(PyLong_FromUnicodeObject(value, 10), out);
    return CheckResult::Fallback;  // bool included
}

CheckResult finite_float(double d, PyObject **out) noexcept {
    if (!std::isfinite(d))
        return CheckResult::Fallback;
    return ok_or_fallback(PyFloat_FromDouble(d), out);
}

CheckResult coerce_float(PyObject *value, PyObject **out) noexcept {
    PyTypeObject *t = Py_TYPE(value);
    if (t == &PyFloat_Type) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(value)))
            return CheckResult::Fallback;
        return ok_same(value, out);
    }
    if (t == &PyLong_Type) {
        double d = PyLong_AsDouble(value);
        // -1.0 is both the error marker and the honest result for the int -1, so only a pending
        // exception tells them apart. An int too large for a double, such as 10**400, raises
        // OverflowError and is declined.
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return CheckResult::Fallback;
        }
        return finite_float(d, out);
    }
    if (t == &PyUnicode_Type) {
        Ref parsed(PyFloat_FromString(value));
        if (!parsed) {
            PyErr_Clear();
            return CheckResult::Fallback;
        }
        // The parser accepts "nan" and "inf" and turns "1e999" into infinity without raising, so
        // the result needs its own check. Returning early here lets Ref drop the parsed object.
        if (!std::isfinite(PyFloat_AS_DOUBLE(parsed.get())))
            return CheckResult::Fallback;
        *out = parsed.release();
        return CheckResult::Ok;
    }
    return CheckResult::Fallback;  // bool included
}

// Shared by date, datetime and time; the caller passes the matching class and its parser. The
// exact type test matters because datetime is a subclass of date: a datetime given to a DATE field
// is neither that exact type nor a str, so it declines.
CheckResult coerce_temporal(PyObject *value, PyObject *type, PyObject *parse,
                            PyObject **out) noexcept {
    if (Py_TYPE(value) == reinterpret_cast<PyTypeObject *>(type))
        return ok_same(value, out);
    if (!PyUnicode_CheckExact(value))
        return CheckResult::Fallback;
    Ref parsed(PyObject_CallOneArg(parse, value));
    if (!parsed) {
        PyErr_Clear();
        return CheckResult::Fallback;
    }
    // Holds the parser to the same exact type as a value passed in directly, so both routes yield
    // the same kind of object.
    if (Py_TYPE(parsed.get()) != reinterpret_cast<PyTypeObject *>(type))
        return CheckResult::Fallback;
    *out = parsed.release();
    return CheckResult::Ok;
}

CheckResult coerce_uuid(PyObject *value, PyObject **out) noexcept {
    if (Py_TYPE(value) == reinterpret_cast<PyTypeObject *>(cached_objects().uuid_type))
        return ok_same(value, out);
    if (!PyUnicode_CheckExact(value))
        return CheckResult::Fallback;
    // Declined and failed alike go back to Python; uuid.UUID is never called.
    return ok_or_fallback(build_uuid(value), out);
}

NB_NOINLINE CheckResult coerce_bytes(PyObject *value, PyObject **out) noexcept {
    if (PyBytes_CheckExact(value))
        return ok_same(value, out);
    // A bytearray is mutable, so its content is copied into new bytes; later changes to the
    // payload cannot reach the validated value.
    if (PyByteArray_CheckExact(value))
        return ok_or_fallback(
            PyBytes_FromStringAndSize(PyByteArray_AS_STRING(value), PyByteArray_GET_SIZE(value)),
            out);
    return CheckResult::Fallback;
}

NB_NOINLINE CheckResult coerce_duration(PyObject *value, PyObject **out) noexcept {
    const CachedObjects &c = cached_objects();
    if (Py_TYPE(value) == reinterpret_cast<PyTypeObject *>(c.timedelta_type))
        return ok_same(value, out);
    // NaN and infinity are turned away before the call. An int needs no such test, and one beyond
    // the range of timedelta raises in the call below and becomes Fallback.
    if (PyFloat_CheckExact(value)) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(value)))
            return CheckResult::Fallback;
    } else if (!PyLong_CheckExact(value)) {
        return CheckResult::Fallback;  // bool included
    }
    // The number goes in by keyword because the first positional argument of timedelta is days.
    // Failing to build the dict is an Error, unlike a refusal by timedelta itself.
    Ref kwargs(PyDict_New());
    if (!kwargs || PyDict_SetItem(kwargs.get(), c.name_seconds, value) < 0)
        return CheckResult::Error;
    return ok_or_fallback(PyObject_Call(c.timedelta_type, c.empty_args, kwargs.get()), out);
}

// A dict lookup whose errors (an unhashable key, a table that is no dict)
// decline the value; the member found is held before any other code runs.
CheckResult lookup_member(PyObject *table, PyObject *key, PyObject **out, bool *found) noexcept {
    *found = false;
    // Three outcomes: Fallback when the lookup cannot be done, Ok with found false on a plain miss
    // (*out is then untouched), and Ok with found true and a new reference in *out. Callers must
    // test found before using *out.
    if (!PyDict_Check(table))
        return CheckResult::Fallback;
    PyObject *member = PyDict_GetItemWithError(table, key);  // borrowed
    if (!member) {
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return CheckResult::Fallback;
        }
        return CheckResult::Ok;
    }
    *found = true;
    return ok_same(member, out);
}

// Tries three routes in order: the value is already a member, it equals a key of the by-value
// table, or it is a str naming a member. Value wins over name, so if "A" is the value of one
// member and the name of another, the first is chosen.
NB_NOINLINE CheckResult coerce_enum(PyObject *value, const CompiledField &f,
                                    PyObject **out) noexcept {
    if (!f.enum_cls || !f.enum_by_value || !f.enum_by_name)
        return CheckResult::Fallback;
    // May run Python code through a metaclass __instancecheck__; an exception from there is passed
    // on as Error, not hidden as a decline.
    int is_member = PyObject_IsInstance(value, f.enum_cls.get());
    if (is_member < 0)
        return CheckResult::Error;
    if (is_member)
        return ok_same(value, out);
    bool found = false;
    CheckResult r = lookup_member(f.enum_by_value.get(), value, out, &found);
    if (r != CheckResult::Ok || found)
        return r;
    if (!PyUnicode_CheckExact(value))
        return CheckResult::Fallback;
    r = lookup_member(f.enum_by_name.get(), value, out, &found);
    if (r != CheckResult::Ok || found)
        return r;
    return CheckResult::Fallback;
}

// A dict validated by the record's own plan.
NB_NOINLINE CheckResult coerce_nested(PyObject *value, const CompiledField &f, PyObject **out) noexcept {
    if (!f.nested || !PyDict_CheckExact(value))
        return CheckResult::Fallback;
    // The inner plan's result is returned unchanged, so an Error or Fallback deep in a nested
    // record becomes the result for this field too.
    return f.nested->validate(value, out);
}

// Codes that the top-level and element rules treat alike.
// Forced inline: clang keeps it out of line where g++ inlines it.
[[gnu::always_inline]] inline CheckResult coerce_common(PyObject *value, const CompiledField &f,
                                                       PyObject **out) noexcept {
    const CachedObjects &c = cached_objects();
    switch (f.type()) {
    case TypeCode::INT:
        return coerce_int(value, out);
    case TypeCode::FLOAT:
        return coerce_float(value, out);
    case TypeCode::BOOL:
        if (PyBool_Check(value))
            return ok_same(value, out);
        return CheckResult::Fallback;
    case TypeCode::DATE:
        return coerce_temporal(value, c.date_type, c.date_fromisoformat, out);
    case TypeCode::DATETIME:
        return coerce_temporal(value, c.datetime_type, c.datetime_fromisoformat, out);
    case TypeCode::TIME:
        return coerce_temporal(value, c.time_type, c.time_fromisoformat, out);
    case TypeCode::UUID:
        return coerce_uuid(value, out);
    case TypeCode::NESTED:
        return coerce_nested(value, f, out);
    default:
        return CheckResult::Fallback;
    }
}

}  // namespace

/*=== DECIMAL ===*/

namespace {

inline bool is_digit(Py_UCS1 c) noexcept { return c >= '0' && c <= '9'; }

// Reads [sign] digits [. digits] [e [sign] digits] with at least one digit
// in the coefficient and at most 9 in the exponent. Whitespace, underscores,
// non-ASCII digits and the special values are left to as_tuple().
bool scan_decimal_text(PyObject *text, DecimalShape &shape) noexcept {
    const Py_ssize_t n = PyUnicode_GetLength(text);
    if (n < 0) {
        PyErr_Clear();
        return false;
    }
    if (!PyUnicode_IS_ASCII(text))
        return false;
    const Py_UCS1 *s = PyUnicode_1BYTE_DATA(text);
    Py_ssize_t i = 0;
    if (i < n && (s[i] == '+' || s[i] == '-'))
        ++i;
    int64_t total = 0, significant = 0, frac = 0;
    // Leading zeros count towards total but not significant; once a nonzero digit is seen, every
    // later digit counts, zeros too. For "0.050" the loops end with total 4, significant 2 and
    // frac 3, giving digits 2 and exponent -3, the same as Decimal's (5, 0) and -3.
    for (; i < n && is_digit(s[i]); ++i, ++total)
        significant += (significant > 0 || s[i] != '0');
    if (i < n && s[i] == '.') {
        for (++i; i < n && is_digit(s[i]); ++i, ++total, ++frac)
            significant += (significant > 0 || s[i] != '0');
    }
    if (total == 0)
        return false;
    int64_t exp = 0;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negative = i < n && s[i] == '-';
        if (i < n && (s[i] == '+' || s[i] == '-'))
            ++i;
        Py_ssize_t start = i;
        // Nine digits keep exp far from overflowing. A tenth digit stays unread, so the i != n
        // test below rejects the text.
        for (; i < n && is_digit(s[i]) && i - start < 9; ++i)
            exp = exp * 10 + (s[i] - '0');
        if (i == start)
            return false;
        if (negative)
            exp = -exp;
    }
    if (i != n)
        return false;
    // Written only once the whole text has matched, so a failed scan leaves the shape as it was.
    // "1.20e3" gives digits 3 and exponent 3 - 2 = 1.
    shape.known = true;
    shape.digits = significant > 0 ? significant : 1;  // zero keeps one digit
    shape.exponent = exp - frac;
    return true;
}

}  // namespace

CheckResult coerce_decimal(PyObject *value, PyObject **out, DecimalShape *shape) noexcept {
    const CachedObjects &c = cached_objects();
    // An existing Decimal returns at once, without a finite check and with *shape untouched, so
    // NaN or infinity can come out of this branch.
    if (Py_TYPE(value) == reinterpret_cast<PyTypeObject *>(c.decimal_type))
        return ok_same(value, out);
    bool is_text = PyUnicode_CheckExact(value);
    if (!is_text && !PyLong_CheckExact(value))
        return CheckResult::Fallback;  // bool and float included
    Ref dec(PyObject_CallOneArg(c.decimal_type, value));
    if (!dec) {
        PyErr_Clear();
        return CheckResult::Fallback;
    }
    // A plain literal that Decimal accepted is finite; is_finite() would
    // only confirm it.
    DecimalShape local;
    DecimalShape &sh = shape ? *shape : local;
    // Text the scan cannot read, such as "NaN" or "1_0", and every int go through is_finite(). For
    // those the shape is not filled.
    if (!is_text || !scan_decimal_text(value, sh)) {
        Ref finite(PyObject_CallMethodNoArgs(dec.get(), c.name_is_finite));
        if (!finite)
            return CheckResult::Error;
        int truth = PyObject_IsTrue(finite.get());
        if (truth < 0)
            return CheckResult::Error;
        if (!truth)
            return CheckResult::Fallback;
    }
    *out = dec.release();
    return CheckResult::Ok;
}

/*=== Top-level and element rules ===*/

CheckResult coerce_value(PyObject *value, const CompiledField &f, PyObject **out) noexcept {
    switch (f.type()) {
    case TypeCode::STR:
        return coerce_str(value, f.flags, out);
    case TypeCode::DECIMAL:
        return coerce_decimal(value, out, nullptr);
    case TypeCode::BYTES:
        return coerce_bytes(value, out);
    case TypeCode::DURATION:
        return coerce_duration(value, out);
    case TypeCode::CHOICE:
        return ok_same(value, out);  // membership is checked afterwards
    case TypeCode::ENUM:
        return coerce_enum(value, f, out);
    default:
        return coerce_common(value, f, out);  // PASSTHROUGH and JSON decline there
    }
}

CheckResult coerce_element(PyObject *value, const CompiledField &f, PyObject **out) noexcept {
    switch (f.type()) {
    case TypeCode::PASSTHROUGH:
        return ok_same(value, out);
    case TypeCode::STR:
        // Flags of 0 mean elements are neither trimmed nor allowed to be blank: " a" is kept as it
        // is and "" declines, whatever the field's own flags say.
        return coerce_str(value, 0, out);
    default:
        // DECIMAL, BYTES, DURATION, CHOICE and ENUM have no case in the common rules, so elements
        // of those types decline.
        return coerce_common(value, f, out);
    }
}

}  // namespace ts
