// Payload rules, one per type code: how a present, non-None payload value
// becomes the value of the validated dict, or is declined, and the
// constraints that value must then meet.
#include "rules.hpp"

#include "../common/compat.hpp"
#include "iso_time.hpp"

#include <cmath>

namespace ts {

namespace {

/*=== Outcomes ===*/

inline CheckResult ok_same(PyObject *value, PyObject **out) noexcept {
    Py_INCREF(value);
    *out = value;
    return CheckResult::Ok;
}

// Takes over a new reference, or turns a raised exception into Fallback.
inline CheckResult ok_or_fallback(PyObject *made, PyObject **out) noexcept {
    if (!made)
        return decline_raised(Reason::Convert);
    *out = made;
    return CheckResult::Ok;
}

// The coerced value, kept only when check(value) passes too.
template <class Check>
[[gnu::always_inline]] inline CheckResult then_check(CheckResult coerced, PyObject **out,
                                                     Check &&check) noexcept {
    if (coerced != CheckResult::Ok)
        return coerced;
    Ref held(*out);
    CheckResult r = check(held.get());
    *out = r == CheckResult::Ok ? held.release() : nullptr;
    return r;
}

/*=== Constraints shared by several codes ===*/

// Declines when `value op bound` holds; a comparison that raises is an
// error.
CheckResult check_bound(PyObject *value, const Ref &bound, int op) noexcept {
    if (!bound)
        return CheckResult::Ok;
    int beyond;
    bool vn, bn;
    uint64_t vm, bm;
    if (Py_TYPE(value) == &PyLong_Type && Py_TYPE(bound.get()) == &PyLong_Type &&
        compat::read_small_int(value, vn, vm) && compat::read_small_int(bound.get(), bn, bm)) {
        // Two small exact ints: int's own comparison, without the call.
        int order = vn != bn ? (vn ? -1 : 1) : vm == bm ? 0 : ((vm < bm) != vn ? -1 : 1);
        beyond = op == Py_LT ? order < 0 : order > 0;
    } else {
        beyond = PyObject_RichCompareBool(value, bound.get(), op);
    }
    if (beyond < 0)
        return CheckResult::Error;
    return beyond ? decline(op == Py_LT ? Reason::MinValue : Reason::MaxValue) : CheckResult::Ok;
}

// value < min_value or value > max_value declines.
CheckResult check_bounds(PyObject *value, const CompiledField &f) noexcept {
    CheckResult r = check_bound(value, f.min_value, Py_LT);
    return r == CheckResult::Ok ? check_bound(value, f.max_value, Py_GT) : r;
}

// Exact remainder; 0.3 % 0.1 is not zero, so such values go back to Python.
CheckResult check_multiple(PyObject *value, const CompiledField &f) noexcept {
    if (!f.multiple_of)
        return CheckResult::Ok;
    Ref rem(PyNumber_Remainder(value, f.multiple_of.get()));
    if (!rem)
        return decline_raised(Reason::MultipleOf);
    int nonzero = PyObject_IsTrue(rem.get());
    if (nonzero < 0)
        return CheckResult::Error;
    return nonzero ? decline(Reason::MultipleOf) : CheckResult::Ok;
}

// INT and FLOAT: the bounds, then the multiple.
CheckResult check_number(PyObject *value, const CompiledField &f) noexcept {
    CheckResult r = check_bounds(value, f);
    return r == CheckResult::Ok ? check_multiple(value, f) : r;
}

// min_length and max_length, in code points or bytes.
inline CheckResult check_length(Py_ssize_t n, const CompiledField &f) noexcept {
    return outside(n, f.min_length, f.max_length)
               ? decline(n < f.min_length ? Reason::MinLength : Reason::MaxLength)
               : CheckResult::Ok;
}

/*=== Rules by type code ===*/

// Rule<code>::value takes a field's own value through the code's coercion
// and then its constraints; Rule<code>::element takes a container's member
// through the coercion alone. A code without a rule of its own, and a code
// value that no constant names, declines both. A new code is one line in
// constants.hpp and, unless it declines everything, one rule here. Each rule
// also lists the add() parameters and flags it applies to a field's own
// value (kApplies, kFlags) and to a member (kElementApplies), and those it
// cannot work without (kNeeds): add() warns about and refuses by these.
struct Declines {
    static constexpr ParamSet kApplies = 0;
    static constexpr ParamSet kElementApplies = 0;
    static constexpr ParamSet kNeeds = 0;
    static constexpr uint8_t kFlags = 0;
    static CheckResult value(PyObject *, const CompiledField &, PyObject **) noexcept {
        return decline(Reason::Unsupported);
    }
    static CheckResult element(PyObject *, const CompiledField &, PyObject **) noexcept {
        return decline(Reason::Unsupported);
    }
};

template <TypeCode>
struct Rule : Declines {};  // JSON and UNSUPPORTED

// A single value is left to Python; members are taken as they are.
template <>
struct Rule<TypeCode::PASSTHROUGH> : Declines {
    static CheckResult element(PyObject *v, const CompiledField &, PyObject **out) noexcept {
        return ok_same(v, out);
    }
};

// What str.strip() removes from ASCII text: the white space above and the
// separators 28 to 31, so that TRIM never passes a string that trimming
// would change.
constexpr bool is_stripped(Py_UCS1 c) noexcept { return is_ascii_space(c) || (c >= 28 && c <= 31); }

// Exactly a str. A field's own value follows its TRIM and ALLOW_BLANK flags
// and meets the length bounds and the pattern; members follow no flags.
template <>
struct Rule<TypeCode::STR> : Declines {
    static constexpr ParamSet kApplies =
        params(Param::min_length, Param::max_length, Param::pattern);
    static constexpr uint8_t kFlags =
        static_cast<uint8_t>(FieldFlags::TRIM) | static_cast<uint8_t>(FieldFlags::ALLOW_BLANK);
    static CheckResult coerce(PyObject *value, uint8_t flags, PyObject **out) noexcept {
        if (!PyUnicode_CheckExact(value))
            return decline(Reason::Type);
        Py_ssize_t len = PyUnicode_GetLength(value);  // also readies a legacy string
        if (len < 0)
            return decline_raised(Reason::Convert);
        if (has_flag(flags, FieldFlags::TRIM)) {
            // Only ASCII is judged natively; trimming itself is left to Python.
            if (!PyUnicode_IS_ASCII(value))
                return decline(Reason::Trim);
            if (len > 0) {
                const Py_UCS1 *s = PyUnicode_1BYTE_DATA(value);
                if (is_stripped(s[0]) || is_stripped(s[len - 1]))
                    return decline(Reason::Trim);
                return ok_same(value, out);
            }
        }
        if (len == 0 && !has_flag(flags, FieldFlags::ALLOW_BLANK))
            return decline(Reason::Blank);
        return ok_same(value, out);
    }

    static CheckResult check(PyObject *s, const CompiledField &f) noexcept {
        if ((f.min_length >= 0 || f.max_length >= 0) &&
            check_length(PyUnicode_GET_LENGTH(s), f) != CheckResult::Ok)
            return CheckResult::Fallback;
        if (f.pattern) {
            Ref match(PyObject_CallMethodOneArg(f.pattern.get(), cached_objects().name_search, s));
            if (!match)
                return decline_raised(Reason::Pattern);
            if (match.get() == Py_None)
                return decline(Reason::Pattern);
        }
        return CheckResult::Ok;
    }

    static CheckResult value(PyObject *v, const CompiledField &f, PyObject **out) noexcept {
        return then_check(coerce(v, f.flags, out), out, [&f](PyObject *s) { return check(s, f); });
    }
    static CheckResult element(PyObject *v, const CompiledField &, PyObject **out) noexcept {
        return coerce(v, 0, out);
    }
};

// An exact int as it is; an integral finite float or int() text converted.
CheckResult coerce_int(PyObject *value, PyObject **out) noexcept {
    PyTypeObject *t = Py_TYPE(value);
    if (t == &PyLong_Type)
        return ok_same(value, out);
    if (t == &PyFloat_Type) {
        double d = PyFloat_AS_DOUBLE(value);
        if (!std::isfinite(d) || d != std::floor(d))
            return decline(Reason::Convert);
        PyObject *made = PyLong_FromDouble(d);
        if (!made)
            return CheckResult::Error;
        *out = made;
        return CheckResult::Ok;
    }
    if (t == &PyUnicode_Type)
        return ok_or_fallback(PyLong_FromUnicodeObject(value, 10), out);
    return decline(Reason::Type);  // bool included
}

// A finite float as it is; an exact int or float() text converted when the
// result is finite.
CheckResult coerce_float(PyObject *value, PyObject **out) noexcept {
    PyTypeObject *t = Py_TYPE(value);
    if (t == &PyFloat_Type) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(value)))
            return decline(Reason::Convert);
        return ok_same(value, out);
    }
    if (t == &PyLong_Type) {
        double d = PyLong_AsDouble(value);
        if (d == -1.0 && PyErr_Occurred())
            return decline_raised(Reason::Convert);
        if (!std::isfinite(d))
            return decline(Reason::Convert);
        return ok_or_fallback(PyFloat_FromDouble(d), out);
    }
    if (t == &PyUnicode_Type) {
        Ref parsed(PyFloat_FromString(value));
        if (!parsed)
            return decline_raised(Reason::Convert);
        if (!std::isfinite(PyFloat_AS_DOUBLE(parsed.get())))
            return decline(Reason::Convert);
        *out = parsed.release();
        return CheckResult::Ok;
    }
    return decline(Reason::Type);  // bool included
}

// INT and FLOAT: the coercion; a field's own value then meets the bounds and
// the multiple.
template <CheckResult (*Coerce)(PyObject *, PyObject **) noexcept>
struct Number : Declines {
    static constexpr ParamSet kApplies =
        params(Param::min_value, Param::max_value, Param::multiple_of);
    static CheckResult value(PyObject *v, const CompiledField &f, PyObject **out) noexcept {
        return then_check(Coerce(v, out), out, [&f](PyObject *n) { return check_number(n, f); });
    }
    static CheckResult element(PyObject *v, const CompiledField &, PyObject **out) noexcept {
        return Coerce(v, out);
    }
};

template <>
struct Rule<TypeCode::INT> : Number<coerce_int> {};
template <>
struct Rule<TypeCode::FLOAT> : Number<coerce_float> {};

// Exactly a bool.
template <>
struct Rule<TypeCode::BOOL> : Declines {
    static CheckResult value(PyObject *v, const CompiledField &, PyObject **out) noexcept {
        return PyBool_Check(v) ? ok_same(v, out) : decline(Reason::Type);
    }
    static CheckResult element(PyObject *v, const CompiledField &f, PyObject **out) noexcept {
        return value(v, f, out);
    }
};

// DATE, DATETIME and TIME: exactly the code's class as it is, or text that
// its fromisoformat turns into exactly that class.
template <TypeCode Code, PyObject *CachedObjects::*Type>
struct Temporal : Declines {
    static CheckResult value(PyObject *v, const CompiledField &, PyObject **out) noexcept {
        auto *type = reinterpret_cast<PyTypeObject *>(cached_objects().*Type);
        if (Py_TYPE(v) == type)
            return ok_same(v, out);
        if (!PyUnicode_CheckExact(v))
            return decline(Reason::Type);
        Ref parsed(parse_iso(Code, v));
        if (!parsed)
            return decline_raised(Reason::Convert);
        if (Py_TYPE(parsed.get()) != type)
            return decline(Reason::Convert);
        *out = parsed.release();
        return CheckResult::Ok;
    }
    static CheckResult element(PyObject *v, const CompiledField &f, PyObject **out) noexcept {
        return value(v, f, out);
    }
};

template <>
struct Rule<TypeCode::DATE> : Temporal<TypeCode::DATE, &CachedObjects::date_type> {};
template <>
struct Rule<TypeCode::DATETIME> : Temporal<TypeCode::DATETIME, &CachedObjects::datetime_type> {};
template <>
struct Rule<TypeCode::TIME> : Temporal<TypeCode::TIME, &CachedObjects::time_type> {};

// Coefficient digit count and exponent of a Decimal made from text, read
// from the text itself when it is a plain ASCII literal (sign, digits, one
// point, exponent); known stays false otherwise and as_tuple() decides.
struct DecimalShape {
    bool known = false;
    int64_t digits = 0;
    int64_t exponent = 0;
};

inline bool is_digit(Py_UCS1 c) noexcept { return c >= '0' && c <= '9'; }

// Reads [sign] digits [. digits] [e [sign] digits] with at least one digit
// in the coefficient and at most 9 in the exponent. Whitespace, underscores,
// non-ASCII digits and the special values are left to as_tuple().
bool scan_decimal_text(PyObject *text, DecimalShape &shape) noexcept {
    const Py_ssize_t n = PyUnicode_GetLength(text);
    if (n < 0) {
        // Readying a legacy string failed: as_tuple() decides, unless the
        // error is not one to discard (the caller then fails with it).
        static_cast<void>(discard_error());
        return false;
    }
    if (!PyUnicode_IS_ASCII(text))
        return false;
    const Py_UCS1 *s = PyUnicode_1BYTE_DATA(text);
    Py_ssize_t i = 0;
    if (i < n && (s[i] == '+' || s[i] == '-'))
        ++i;
    int64_t total = 0, significant = 0, frac = 0;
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
        for (; i < n && is_digit(s[i]) && i - start < 9; ++i)
            exp = exp * 10 + (s[i] - '0');
        if (i == start)
            return false;
        if (negative)
            exp = -exp;
    }
    if (i != n)
        return false;
    shape.known = true;
    shape.digits = significant > 0 ? significant : 1;  // zero keeps one digit
    shape.exponent = exp - frac;
    return true;
}

// A finite float under DECIMAL_FROM_FLOAT: the row converter's decimal of
// its shortest text, which is the float's value only as far as a double
// holds it (loads has already rounded a JSON number to one).
[[gnu::noinline]] CheckResult decimal_from_float(PyObject *value, PyObject **out) noexcept {
    if (!std::isfinite(PyFloat_AS_DOUBLE(value)))
        return decline(Reason::Convert);
    return ok_or_fallback(decimal_of_text(value), out);
}

// A field's own value only: exactly a Decimal as it is, or an exact str or
// int that makes a finite one, or under DECIMAL_FROM_FLOAT a finite float;
// then the bounds and the digit limits.
template <>
struct Rule<TypeCode::DECIMAL> : Declines {
    static constexpr ParamSet kApplies =
        params(Param::min_value, Param::max_value, Param::max_digits, Param::decimal_places);
    static constexpr uint8_t kFlags = static_cast<uint8_t>(FieldFlags::DECIMAL_FROM_FLOAT);
    static CheckResult coerce(PyObject *value, uint8_t flags, PyObject **out,
                              DecimalShape &shape) noexcept {
        const CachedObjects &c = cached_objects();
        if (Py_TYPE(value) == reinterpret_cast<PyTypeObject *>(c.decimal_type))
            return ok_same(value, out);
        if (PyFloat_CheckExact(value) && has_flag(flags, FieldFlags::DECIMAL_FROM_FLOAT))
            return decimal_from_float(value, out);
        bool is_text = PyUnicode_CheckExact(value);
        if (!is_text && !PyLong_CheckExact(value))
            return decline(Reason::Type);  // bool included, and float without the flag
        Ref dec(PyObject_CallOneArg(c.decimal_type, value));
        if (!dec)
            return decline_raised(Reason::Convert);
        // A plain literal that Decimal accepted is finite; is_finite() would
        // only confirm it.
        if (!is_text || !scan_decimal_text(value, shape)) {
            if (PyErr_Occurred())
                return CheckResult::Error;
            Ref finite(PyObject_CallMethodNoArgs(dec.get(), c.name_is_finite));
            if (!finite)
                return CheckResult::Error;
            int truth = PyObject_IsTrue(finite.get());
            if (truth < 0)
                return CheckResult::Error;
            if (!truth)
                return decline(Reason::Convert);
        }
        *out = dec.release();
        return CheckResult::Ok;
    }

    // max_digits and decimal_places: counts every digit of the coefficient
    // (trailing zeros too) and the places given by a negative exponent; the
    // text's shape, when known, spares the as_tuple() call.
    [[gnu::noinline]] static CheckResult check_digits(PyObject *value, const CompiledField &f,
                                                      const DecimalShape &shape) noexcept {
        if (f.max_digits < 0 && f.decimal_places < 0)
            return CheckResult::Ok;
        if (shape.known) {
            int64_t places = shape.exponent < 0 ? -shape.exponent : 0;
            if (f.max_digits >= 0 && shape.digits > f.max_digits)
                return decline(Reason::MaxDigits);
            if (f.decimal_places >= 0 && (shape.exponent < INT32_MIN || places > f.decimal_places))
                return decline(Reason::DecimalPlaces);
            return CheckResult::Ok;
        }
        Ref parts(PyObject_CallMethodNoArgs(value, cached_objects().name_as_tuple));
        if (!parts)
            return CheckResult::Error;
        if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) != 3)
            return decline(f.max_digits >= 0 ? Reason::MaxDigits : Reason::DecimalPlaces);
        if (f.max_digits >= 0) {
            PyObject *digits = PyTuple_GET_ITEM(parts.get(), 1);
            if (!PyTuple_Check(digits))
                return decline(Reason::MaxDigits);
            if (PyTuple_GET_SIZE(digits) > f.max_digits)
                return decline(Reason::MaxDigits);
        }
        if (f.decimal_places >= 0) {
            PyObject *exponent = PyTuple_GET_ITEM(parts.get(), 2);
            if (!PyLong_CheckExact(exponent))
                return decline(Reason::DecimalPlaces);  // 'n', 'N' and 'F' of NaN and Infinity
            int overflow = 0;
            long exp = PyLong_AsLongAndOverflow(exponent, &overflow);
            if (overflow || exp < INT32_MIN || exp > INT32_MAX)
                return decline(Reason::DecimalPlaces);
            int64_t places = exp < 0 ? -static_cast<int64_t>(exp) : 0;
            if (places > f.decimal_places)
                return decline(Reason::DecimalPlaces);
        }
        return CheckResult::Ok;
    }

    static CheckResult value(PyObject *v, const CompiledField &f, PyObject **out) noexcept {
        DecimalShape shape;
        return then_check(coerce(v, f.flags, out, shape), out, [&](PyObject *d) {
            CheckResult r = check_bounds(d, f);
            return r == CheckResult::Ok ? check_digits(d, f, shape) : r;
        });
    }
};

// Exactly a uuid.UUID as it is, or text that the fast path reads; uuid.UUID
// itself is never called.
template <>
struct Rule<TypeCode::UUID> : Declines {
    static CheckResult value(PyObject *v, const CompiledField &, PyObject **out) noexcept {
        if (Py_TYPE(v) == reinterpret_cast<PyTypeObject *>(cached_objects().uuid_type))
            return ok_same(v, out);
        if (!PyUnicode_CheckExact(v))
            return decline(Reason::Type);
        // Declined and failed alike go back to Python.
        return ok_or_fallback(build_uuid(v), out);
    }
    static CheckResult element(PyObject *v, const CompiledField &f, PyObject **out) noexcept {
        return value(v, f, out);
    }
};

// A field's own value only: exactly bytes as they are, or a bytearray's
// copy; then the length bounds in bytes.
template <>
struct Rule<TypeCode::BYTES> : Declines {
    static constexpr ParamSet kApplies = params(Param::min_length, Param::max_length);
    [[gnu::noinline]] static CheckResult coerce(PyObject *v, PyObject **out) noexcept {
        if (PyBytes_CheckExact(v))
            return ok_same(v, out);
        if (PyByteArray_CheckExact(v))
            return ok_or_fallback(
                PyBytes_FromStringAndSize(PyByteArray_AS_STRING(v), PyByteArray_GET_SIZE(v)), out);
        return decline(Reason::Type);
    }

    static CheckResult value(PyObject *v, const CompiledField &f, PyObject **out) noexcept {
        return then_check(coerce(v, out), out,
                          [&f](PyObject *b) { return check_length(PyBytes_GET_SIZE(b), f); });
    }
};

// A field's own value only: exactly a timedelta as it is, or an exact int
// or finite float taken as seconds.
template <>
struct Rule<TypeCode::DURATION> : Declines {
    [[gnu::noinline]] static CheckResult value(PyObject *v, const CompiledField &,
                                               PyObject **out) noexcept {
        const CachedObjects &c = cached_objects();
        if (Py_TYPE(v) == reinterpret_cast<PyTypeObject *>(c.timedelta_type))
            return ok_same(v, out);
        if (PyFloat_CheckExact(v)) {
            if (!std::isfinite(PyFloat_AS_DOUBLE(v)))
                return decline(Reason::Convert);
        } else if (!PyLong_CheckExact(v)) {
            return decline(Reason::Type);  // bool included
        }
        Ref kwargs(PyDict_New());
        if (!kwargs || PyDict_SetItem(kwargs.get(), c.name_seconds, v) < 0)
            return CheckResult::Error;
        return ok_or_fallback(PyObject_Call(c.timedelta_type, c.empty_args, kwargs.get()), out);
    }
};

// A field's own value only, of any type, if it is a member of choices.
template <>
struct Rule<TypeCode::CHOICE> : Declines {
    static constexpr ParamSet kApplies = params(Param::choices);
    static constexpr ParamSet kNeeds = kApplies;
    [[gnu::noinline]] static CheckResult check(PyObject *v, const CompiledField &f) noexcept {
        if (!f.choices || !PyAnySet_Check(f.choices.get()))
            return decline(Reason::Choice);
        int member = PySet_Contains(f.choices.get(), v);
        if (member < 0)
            return decline_raised(Reason::Choice);
        return member ? CheckResult::Ok : decline(Reason::Choice);
    }

    static CheckResult value(PyObject *v, const CompiledField &f, PyObject **out) noexcept {
        return then_check(ok_same(v, out), out, [&f](PyObject *c) { return check(c, f); });
    }
};

// A dict lookup whose errors (an unhashable key, a table that is no dict)
// decline the value; the member found is held before any other code runs.
CheckResult lookup_member(PyObject *table, PyObject *key, PyObject **out, bool *found) noexcept {
    *found = false;
    if (!PyDict_Check(table))
        return decline(Reason::Enum);
    PyObject *member = PyDict_GetItemWithError(table, key);  // borrowed
    if (!member) {
        if (PyErr_Occurred())
            return decline_raised(Reason::Enum);
        return CheckResult::Ok;
    }
    *found = true;
    return ok_same(member, out);
}

// A field's own value only: a member of enum_cls as it is, else the member
// that enum_by_value, or for text enum_by_name, gives.
// Of a final builtin class, whose __class__ is its type: an Enum class is
// not among its bases, so it is no member.
inline bool is_builtin_scalar(PyObject *v) noexcept {
    return PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
           PyBool_Check(v);
}

// An Enum class whose metaclass is EnumType unchanged since the module
// found its __instancecheck__ to be type's own.
inline bool plain_enum_class(PyObject *cls) noexcept {
    const CachedObjects &c = cached_objects();
    auto *meta = Py_TYPE(cls);
    return c.enum_meta_plain != 0 && reinterpret_cast<PyObject *>(meta) == c.enum_meta &&
           compat::class_version(meta) == c.enum_meta_plain;
}

template <>
struct Rule<TypeCode::ENUM> : Declines {
    static constexpr ParamSet kApplies =
        params(Param::enum_cls, Param::enum_by_value, Param::enum_by_name);
    static constexpr ParamSet kNeeds = kApplies;
    [[gnu::noinline]] static CheckResult value(PyObject *v, const CompiledField &f,
                                               PyObject **out) noexcept {
        if (!f.enum_cls || !f.enum_by_value || !f.enum_by_name)
            return decline(Reason::Enum);
        if (!is_builtin_scalar(v) || !plain_enum_class(f.enum_cls.get())) {
            int is_member = PyObject_IsInstance(v, f.enum_cls.get());
            if (is_member < 0)
                return CheckResult::Error;
            if (is_member)
                return ok_same(v, out);
        }
        bool found = false;
        CheckResult r = lookup_member(f.enum_by_value.get(), v, out, &found);
        if (r != CheckResult::Ok || found)
            return r;
        if (!PyUnicode_CheckExact(v))
            return decline(Reason::Enum);
        r = lookup_member(f.enum_by_name.get(), v, out, &found);
        if (r != CheckResult::Ok || found)
            return r;
        return decline(Reason::Enum);
    }
};

// Exactly a dict, validated by the record's own plan.
template <>
struct Rule<TypeCode::NESTED> : Declines {
    static constexpr ParamSet kApplies = params(Param::nested_plan);
    static constexpr ParamSet kElementApplies = kApplies;
    static constexpr ParamSet kNeeds = kApplies;
    [[gnu::noinline]] static CheckResult value(PyObject *v, const CompiledField &f,
                                               PyObject **out) noexcept {
        if (!f.nested)
            return decline(Reason::Unsupported);
        if (!PyDict_CheckExact(v))
            return decline(Reason::Type);
        return f.nested->validate(v, out);
    }
    static CheckResult element(PyObject *v, const CompiledField &f, PyObject **out) noexcept {
        return value(v, f, out);
    }
};

}  // namespace

/*=== Dispatch ===*/

// A case for every code that constants.hpp names.
#define TS_VALUE_CASE(name, number)                                                                \
    case TypeCode::name:                                                                           \
        return Rule<TypeCode::name>::value(value, f, out);
#define TS_ELEMENT_CASE(name, number)                                                              \
    case TypeCode::name:                                                                           \
        return Rule<TypeCode::name>::element(value, f, out);

CheckResult validate_value(PyObject *value, const CompiledField &f, PyObject **out) noexcept {
    switch (f.type()) {
        TS_TYPE_CODES(TS_VALUE_CASE)
    default:
        return Declines::value(value, f, out);
    }
}

CheckResult validate_element(PyObject *value, const CompiledField &f, PyObject **out) noexcept {
    switch (f.type()) {
        TS_TYPE_CODES(TS_ELEMENT_CASE)
    default:
        return Declines::element(value, f, out);
    }
}

#undef TS_ELEMENT_CASE
#undef TS_VALUE_CASE

template <TypeCode C>
constexpr CodeTable table_of() noexcept {
    using R = Rule<C>;
    return CodeTable{true,
                     &R::value != &Declines::value,
                     &R::element != &Declines::element,
                     R::kApplies,
                     R::kElementApplies,
                     R::kNeeds,
                     R::kFlags};
}

#define TS_TABLE_CASE(name, number)                                                                \
    case TypeCode::name:                                                                           \
        return table_of<TypeCode::name>();

CodeTable code_table(uint8_t code) noexcept {
    switch (static_cast<TypeCode>(code)) {
        TS_TYPE_CODES(TS_TABLE_CASE)
    default:
        return CodeTable{};
    }
}

#undef TS_TABLE_CASE

}  // namespace ts
