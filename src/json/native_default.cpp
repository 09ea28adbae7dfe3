// native_default: ISO text for dates and times, str() for UUIDs and
// decimals, the value of an enumeration member. Exact date, datetime, time
// and UUID objects are written from their fields; everything else goes
// through the object's own methods, as the Python definition does.
#include "native_default.hpp"

#include <datetime.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "../common/compat.hpp"
#include "../common/nesting.hpp"
#include "../common/ref.hpp"
#include "decode_str.hpp"
#include "writers.hpp"

namespace ts::json {

namespace detail {
KnownObjects g_known;
}

namespace {

/*=== The record ===*/

// Every reference the record holds but `function`.
std::array<PyObject **, 14> filled_fields(KnownObjects &k) noexcept {
    return {&k.uuid,        &k.decimal,     &k.enum_base,  &k.uuid_int, &k.uuid_str,
            &k.enum_value,  &k.s_isoformat, &k.s_utcoffset, &k.s_value, &k.s_value_,
            &k.s_int,       &k.s_str,       &k.s_class,    &k.s_instancecheck};
}

PyObject *import_class(const char *module, const char *name) noexcept {
    Ref mod(PyImport_ImportModule(module));
    if (!mod)
        return nullptr;
    Ref cls(PyObject_GetAttrString(mod.get(), name));
    if (cls && !PyType_Check(cls.get())) {
        PyErr_Format(PyExc_TypeError, "%s.%s is not a type", module, name);
        return nullptr;
    }
    return cls.release();
}

// cls.__dict__[name] as a new reference when it is of the given type;
// null, with nothing pending, when it is missing or of another type.
PyObject *own_attribute(PyObject *cls, PyObject *name, PyTypeObject *type) noexcept {
    auto *t = reinterpret_cast<PyTypeObject *>(cls);
    if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE) || !t->tp_dict)
        return nullptr;
    PyObject *item = PyDict_GetItemWithError(t->tp_dict, name);  // borrowed
    if (!item || !PyObject_TypeCheck(item, type)) {
        PyErr_Clear();
        return nullptr;
    }
    return Py_NewRef(item);
}

// UUID.__str__ is taken for the hex form of `int` only when it is uuid's own
// function: one put there by other code would have its own module name.
PyObject *uuid_str_method(PyObject *uuid, PyObject *name) noexcept {
    Ref fn(own_attribute(uuid, name, &PyFunction_Type));
    PyObject *module = fn ? PyFunction_GetModule(fn.get()) : nullptr;  // borrowed
    if (module && PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "uuid") == 0)
        return fn.release();
    return nullptr;
}

// False with an exception pending; k may then be partly filled.
bool fill(KnownObjects &k) noexcept {
    // The header's route: PyDateTimeAPI, this file's own pointer to the C API.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI)
        return false;
    if (!(k.uuid = import_class("uuid", "UUID")) ||
        !(k.decimal = import_class("decimal", "Decimal")) ||
        !(k.enum_base = import_class("enum", "Enum")))
        return false;
    const std::pair<PyObject **, const char *> names[] = {
        {&k.s_isoformat, "isoformat"}, {&k.s_utcoffset, "utcoffset"}, {&k.s_value, "value"},
        {&k.s_value_, "_value_"},      {&k.s_int, "int"},             {&k.s_str, "__str__"},
        {&k.s_class, "__class__"},     {&k.s_instancecheck, "__instancecheck__"}};
    for (auto [field, text] : names)
        if (!(*field = PyUnicode_InternFromString(text)))
            return false;
    k.plain_metaclasses = true;
    for (PyTypeObject *cls : {PyDateTimeAPI->DateType, PyDateTimeAPI->TimeType})
        k.plain_metaclasses &= Py_IS_TYPE(cls, &PyType_Type);
    for (PyObject *cls : {k.uuid, k.decimal})
        k.plain_metaclasses &= Py_IS_TYPE(cls, &PyType_Type);
    k.uuid_int = own_attribute(k.uuid, k.s_int, &PyMemberDescr_Type);
    k.uuid_str = uuid_str_method(k.uuid, k.s_str);
    Ref enum_property(import_class("enum", "property"));
    if (!enum_property)
        return false;
    k.enum_value = own_attribute(k.enum_base, k.s_value,
                                 reinterpret_cast<PyTypeObject *>(enum_property.get()));
    return true;
}

// The filled record, or null with an exception pending.
[[gnu::noinline]] const KnownObjects *fill_known() noexcept {
    KnownObjects k;
    bool ok = fill(k);
    // The imports may have let another thread, or a call they made, fill it.
    if (!ok || detail::g_known.filled) {
        for (PyObject **f : filled_fields(k))
            Py_CLEAR(*f);
        return ok ? &detail::g_known : nullptr;
    }
    k.function = detail::g_known.function;
    k.filled = true;
    detail::g_known = k;
    return &detail::g_known;
}

/*=== Nesting ===*/

// Around every call into Python code: it may call native_default or dumps
// again, all the way down without a Python frame (a partial as utcoffset).
class NestedCall {
public:
    NestedCall() noexcept : entered_(enter()) {}
    ~NestedCall() {
        if (entered_) {
            nesting::leave();
            Py_LeaveRecursiveCall();
        }
    }
    NestedCall(const NestedCall &) = delete;
    NestedCall &operator=(const NestedCall &) = delete;

    // False with RecursionError pending.
    bool entered() const noexcept { return entered_; }

private:
    static bool enter() noexcept {
        if (Py_EnterRecursiveCall(" in native_default"))
            return false;
        if (nesting::enter())
            return true;
        Py_LeaveRecursiveCall();
        return false;
    }
    bool entered_;
};

/*=== Text from fields ===*/

// Longest text: "9999-12-31T23:59:59.999999+23:59:59.999999", 42 bytes.
constexpr size_t kTextMax = 48;

// Returned by the text builders when the object's own method must answer.
constexpr Py_ssize_t kDecline = 0;

inline char *put2(char *p, unsigned v) noexcept {
    std::memcpy(p, &kDigitPairs[2 * v], 2);
    return p + 2;
}

// ".ffffff" when us is not 0, as isoformat writes it.
inline char *put_fraction(char *p, unsigned us) noexcept {
    if (us == 0)
        return p;
    *p++ = '.';
    p = put2(p, us / 10000);
    p = put2(p, us / 100 % 100);
    return put2(p, us % 100);
}

inline char *put_date(char *p, PyObject *d) noexcept {
    auto year = static_cast<unsigned>(PyDateTime_GET_YEAR(d));
    p = put2(p, year / 100);
    p = put2(p, year % 100);
    *p++ = '-';
    p = put2(p, static_cast<unsigned>(PyDateTime_GET_MONTH(d)));
    *p++ = '-';
    return put2(p, static_cast<unsigned>(PyDateTime_GET_DAY(d)));
}

struct Clock {
    unsigned hour, minute, second, microsecond;
};

inline char *put_clock(char *p, Clock c) noexcept {
    p = put2(p, c.hour);
    *p++ = ':';
    p = put2(p, c.minute);
    *p++ = ':';
    p = put2(p, c.second);
    return put_fraction(p, c.microsecond);
}

// The UTC offset isoformat appends for tzinfo, which it asks as
// tzinfo.utcoffset(arg): the end of the text written at p, or null with an
// exception pending, or declined set when the answer is one isoformat
// refuses (isoformat then reports it in its own words).
char *put_offset(char *p, PyObject *tzinfo, PyObject *arg, const KnownObjects &k,
                 bool &declined) noexcept {
    if (tzinfo == Py_None)
        return p;
    if (tzinfo == PyDateTimeAPI->TimeZone_UTC) {
        std::memcpy(p, "+00:00", 6);
        return p + 6;
    }
    Ref offset;
    {
        NestedCall call;
        if (!call.entered())
            return nullptr;
        offset.reset(PyObject_CallMethodOneArg(tzinfo, k.s_utcoffset, arg));
    }
    if (!offset)
        return nullptr;
    if (offset.get() == Py_None)
        return p;
    if (!PyDelta_Check(offset.get())) {
        declined = true;
        return p;
    }
    // Normalised fields: 0 <= seconds < 86400, 0 <= microseconds < 10**6.
    int days = PyDateTime_DELTA_GET_DAYS(offset.get());
    int64_t us = static_cast<int64_t>(PyDateTime_DELTA_GET_SECONDS(offset.get())) * 1000000 +
                 PyDateTime_DELTA_GET_MICROSECONDS(offset.get());
    constexpr int64_t kDay = int64_t{86400} * 1000000;
    // Accepted: strictly inside one day either way.
    if (days < -1 || days > 0 || (days == -1 && us == 0)) {
        declined = true;
        return p;
    }
    *p++ = days < 0 ? '-' : '+';
    if (days < 0)
        us = kDay - us;
    auto secs = static_cast<unsigned>(us / 1000000), frac = static_cast<unsigned>(us % 1000000);
    p = put2(p, secs / 3600);
    *p++ = ':';
    p = put2(p, secs / 60 % 60);
    if (secs % 60 != 0 || frac != 0) {
        *p++ = ':';
        p = put2(p, secs % 60);
        p = put_fraction(p, frac);
    }
    return p;
}

// The clock and the UTC offset that end the text begun at out, written at
// p; tzinfo and arg as for put_offset.
Py_ssize_t clock_text(char *out, char *p, Clock clock, PyObject *tzinfo, PyObject *arg,
                      const KnownObjects &k) noexcept {
    p = put_clock(p, clock);
    bool declined = false;
    p = put_offset(p, tzinfo, arg, k, declined);
    if (!p)
        return -1;
    return declined ? kDecline : p - out;
}

Py_ssize_t datetime_text(PyObject *dt, const KnownObjects &k, char *out) noexcept {
    char *p = put_date(out, dt);
    *p++ = 'T';
    Clock clock{static_cast<unsigned>(PyDateTime_DATE_GET_HOUR(dt)),
                static_cast<unsigned>(PyDateTime_DATE_GET_MINUTE(dt)),
                static_cast<unsigned>(PyDateTime_DATE_GET_SECOND(dt)),
                static_cast<unsigned>(PyDateTime_DATE_GET_MICROSECOND(dt))};
    return clock_text(out, p, clock, PyDateTime_DATE_GET_TZINFO(dt), dt, k);
}

Py_ssize_t time_text(PyObject *t, const KnownObjects &k, char *out) noexcept {
    Clock clock{static_cast<unsigned>(PyDateTime_TIME_GET_HOUR(t)),
                static_cast<unsigned>(PyDateTime_TIME_GET_MINUTE(t)),
                static_cast<unsigned>(PyDateTime_TIME_GET_SECOND(t)),
                static_cast<unsigned>(PyDateTime_TIME_GET_MICROSECOND(t))};
    return clock_text(out, out, clock, PyDateTime_TIME_GET_TZINFO(t), Py_None, k);
}

// str(u) for an exact UUID is the hex form of its `int`, grouped 8-4-4-4-12,
// as long as UUID keeps the `int` slot and __str__ it was defined with.
Py_ssize_t uuid_text(PyObject *u, const KnownObjects &k, char *out) noexcept {
    if (!k.uuid_int || !k.uuid_str)
        return kDecline;
    PyObject *dict = reinterpret_cast<PyTypeObject *>(k.uuid)->tp_dict;
    if (PyDict_GetItemWithError(dict, k.s_str) != k.uuid_str ||
        PyDict_GetItemWithError(dict, k.s_int) != k.uuid_int)
        return PyErr_Occurred() ? -1 : kDecline;
    // An empty slot (a UUID made without __init__) is str()'s to report.
    Ref value(Py_TYPE(k.uuid_int)->tp_descr_get(k.uuid_int, u, k.uuid));
    if (!value) {
        PyErr_Clear();
        return kDecline;
    }
    uint64_t high, low;
    if (!PyLong_CheckExact(value.get()) || !compat::read_uint128(value.get(), high, low))
        return kDecline;
    char hex[32];
    for (int i = 0; i < 8; ++i) {
        std::memcpy(hex + 2 * i, &kHexPairs[2 * ((high >> (56 - 8 * i)) & 0xFF)], 2);
        std::memcpy(hex + 16 + 2 * i, &kHexPairs[2 * ((low >> (56 - 8 * i)) & 0xFF)], 2);
    }
    char *p = out;
    for (auto [from, n] : {std::pair{0, 8}, {8, 4}, {12, 4}, {16, 4}, {20, 12}}) {
        if (from)
            *p++ = '-';
        std::memcpy(p, hex + from, static_cast<size_t>(n));
        p += n;
    }
    return p - out;
}

// The text of an exact date, datetime, time or UUID, written at out (at
// least kTextMax bytes): its length, or kDecline when obj is none of them or
// its own method must answer (nothing pending), or -1 with an exception
// pending.
Py_ssize_t native_text(PyObject *obj, const KnownObjects &k, char *out) noexcept {
    if (PyDateTime_CheckExact(obj))
        return datetime_text(obj, k, out);
    if (PyDate_CheckExact(obj)) {
        char *p = put_date(out, obj);
        return p - out;
    }
    if (Py_TYPE(obj) == reinterpret_cast<PyTypeObject *>(k.uuid))
        return uuid_text(obj, k, out);
    if (PyTime_CheckExact(obj))
        return time_text(obj, k, out);
    return kDecline;
}

/*=== Through the objects' own methods ===*/

[[gnu::noinline]] PyObject *fail_unsupported(PyObject *obj) noexcept {
    Ref name(PyType_GetName(Py_TYPE(obj)));
    if (name)
        PyErr_Format(PyExc_TypeError, "Object of type %U is not JSON serializable", name.get());
    return nullptr;
}

// Instances of these types are never instances of the known classes: their
// __class__ is fixed and the classes' metaclass is type.
bool is_plain_builtin(PyTypeObject *t) noexcept {
    return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
           t == Py_TYPE(Py_None) || t == &PyList_Type || t == &PyDict_Type || t == &PyTuple_Type;
}

// What the generic attribute lookup finds for `name` in the classes of
// type's MRO, read with no Python code run: the first class dict entry
// (borrowed), or null when no class has one. `certain` is false when that
// cannot be known so: the lookup is not the generic one, or a class on the
// way (other than `skip`) is built in or has no dict, or a dict lookup
// failed.
PyObject *find_in_mro(PyTypeObject *type, PyObject *name, PyTypeObject *skip,
                      bool &certain) noexcept {
    certain = false;
    if (type->tp_getattro != PyObject_GenericGetAttr)
        return nullptr;
    PyObject *mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro))
        return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto *t = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        if (t == skip)
            continue;
        // A built-in base's dict is not read here; the attribute lookup decides.
        if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE) || !t->tp_dict)
            return nullptr;
        if (PyObject *found = PyDict_GetItemWithError(t->tp_dict, name)) {
            certain = true;
            return found;
        }
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
    }
    certain = true;
    return nullptr;
}

// True when member.value is Enum's own property, whose getter returns
// member._value_: no class before Enum in the lookup order defines `value`.
bool has_enum_value_property(PyTypeObject *type, const KnownObjects &k) noexcept {
    bool certain;
    return k.enum_value && find_in_mro(type, k.s_value, nullptr, certain) == k.enum_value;
}

PyObject *member_value(PyObject *member, const KnownObjects &k) noexcept {
    if (has_enum_value_property(Py_TYPE(member), k))
        return PyObject_GetAttr(member, k.s_value_);
    return PyObject_GetAttr(member, k.s_value);
}

// True when obj.__class__ is certainly type(obj): object's __class__
// descriptor comes before the instance dict, and no class in the lookup
// order but object defines __class__.
bool class_is_type(PyTypeObject *type, const KnownObjects &k) noexcept {
    bool certain;
    PyObject *found = find_in_mro(type, k.s_class, &PyBaseObject_Type, certain);
    return certain && !found;
}

// isinstance(obj, cls), from type(obj) alone when `direct` says that is
// what isinstance would find: obj.__class__ is type(obj) and cls's metaclass
// checks instances as type does.
int is_instance(PyObject *obj, PyObject *cls, bool direct) noexcept {
    if (direct)
        return PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject *>(cls));
    return PyObject_IsInstance(obj, cls);
}

// True when isinstance(x, Enum) is decided by type.__instancecheck__: the
// metaclass of Enum defines none of its own.
bool enum_check_is_plain(const KnownObjects &k) noexcept {
    PyTypeObject *meta = Py_TYPE(k.enum_base);
    if (!(meta->tp_flags & Py_TPFLAGS_HEAPTYPE) || !meta->tp_dict || meta->tp_base != &PyType_Type)
        return false;
    if (PyDict_GetItemWithError(meta->tp_dict, k.s_instancecheck))
        return false;
    PyErr_Clear();
    return true;
}

// 1 when obj is an instance of the first of classes, 2 of the second, 0 of
// neither; -1 with an exception pending.
int instance_of(PyObject *obj, PyObject *first, PyObject *second, bool direct) noexcept {
    int r = is_instance(obj, first, direct);
    if (r != 0)
        return r;
    r = is_instance(obj, second, direct);
    return r > 0 ? 2 : r;
}

// native_default(obj) once native_text has declined it. In the second round
// (an enumeration member's value) an object that is none of the classes is
// the answer itself.
PyObject *convert(PyObject *obj, const KnownObjects &k, bool second_round) noexcept {
    auto *date = reinterpret_cast<PyObject *>(PyDateTimeAPI->DateType);
    auto *time = reinterpret_cast<PyObject *>(PyDateTimeAPI->TimeType);
    if (PyDateTime_CheckExact(obj) || PyDate_CheckExact(obj) || PyTime_CheckExact(obj))
        return PyObject_CallMethodNoArgs(obj, k.s_isoformat);
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(obj));
    if (type == k.uuid || type == k.decimal)
        return PyObject_Str(obj);
    if (second_round && is_plain_builtin(Py_TYPE(obj)))
        return Py_NewRef(obj);
    bool direct = k.plain_metaclasses && class_is_type(Py_TYPE(obj), k);
    int r = instance_of(obj, date, time, direct);
    if (r != 0)
        return r > 0 ? PyObject_CallMethodNoArgs(obj, k.s_isoformat) : nullptr;
    r = instance_of(obj, k.uuid, k.decimal, direct);
    if (r != 0)
        return r > 0 ? PyObject_Str(obj) : nullptr;
    if (second_round)
        return Py_NewRef(obj);
    r = is_instance(obj, k.enum_base, direct && enum_check_is_plain(k));
    if (r <= 0)
        return r < 0 ? nullptr : fail_unsupported(obj);
    Ref value(member_value(obj, k));
    if (!value)
        return nullptr;
    char text[kTextMax];
    Py_ssize_t n = native_text(value.get(), k, text);
    if (n < 0)
        return nullptr;
    return n > 0 ? ascii_str(text, static_cast<size_t>(n)) : convert(value.get(), k, true);
}

PyObject *convert_guarded(PyObject *obj, const KnownObjects &k) noexcept {
    NestedCall call;
    return call.entered() ? convert(obj, k, false) : nullptr;
}

// native_default's answer for obj: the length of its text, written to text
// from the fields alone; or 0, with replaced set to the object the methods
// give; or -1. replaced is null unless 0 is returned, and an exception is
// pending whenever replaced is null and no text was written.
Py_ssize_t native_answer(PyObject *obj, char (&text)[kTextMax], PyObject *&replaced) noexcept {
    replaced = nullptr;
    const KnownObjects *k = known_objects().filled ? &known_objects() : fill_known();
    if (!k)
        return -1;
    Py_ssize_t n = native_text(obj, *k, text);
    if (n != 0)
        return n;
    replaced = convert_guarded(obj, *k);
    return replaced ? 0 : -1;
}

}  // namespace

void remember_native_default(PyObject *fn) noexcept {
    if (!detail::g_known.function)
        detail::g_known.function = Py_NewRef(fn);
}

PyObject *native_default(PyObject *obj) noexcept {
    char text[kTextMax];
    PyObject *replaced;
    Py_ssize_t n = native_answer(obj, text, replaced);
    return n > 0 ? ascii_str(text, static_cast<size_t>(n)) : replaced;
}

bool write_native_default(PyObject *value, OutputBuffer &b, PyObject *&replaced) noexcept {
    char text[kTextMax];
    Py_ssize_t n = native_answer(value, text, replaced);
    if (n <= 0)
        return false;
    // Digits, hex and punctuation only: nothing to escape.
    if (!reserve(b, static_cast<size_t>(n) + 2))
        return false;
    b.text[b.length++] = '"';
    put_raw(b, text, static_cast<size_t>(n));
    b.text[b.length++] = '"';
    return true;
}

}  // namespace ts::json
