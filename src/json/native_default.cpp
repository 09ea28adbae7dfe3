// native_default: ISO text for dates and times, str() for UUIDs and
// decimals, the value of an enumeration member. Exact date, datetime, time
// and UUID objects are written from their fields; everything else goes
// through the object's own methods, as the Python definition does.
#include "native_default.hpp"

#include "../common/compat.hpp"
#include "../common/errors.hpp"
#include "../common/nesting.hpp"
#include "../common/ref.hpp"
#include "decode_str.hpp"
#include "writers.hpp"

#include <datetime.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace ts::json {

namespace detail {
KnownObjects g_known;
}

namespace {

/*=== The record ===*/

// Every reference the record holds but `function`.
std::array<PyObject **, 41> filled_fields(KnownObjects &k) noexcept {
    return {&k.datetime_module,
            &k.uuid_module,
            &k.decimal_module,
            &k.enum_module,
            &k.uuid,
            &k.decimal,
            &k.enum_base,
            &k.uuid_int,
            &k.uuid_str,
            &k.uuid_str_code,
            &k.uuid_hex,
            &k.uuid_hex_fget,
            &k.uuid_hex_code,
            &k.uuid_bytes,
            &k.uuid_bytes_fget,
            &k.uuid_bytes_code,
            &k.property_fget,
            &k.enum_value,
            &k.enum_property,
            &k.enum_property_mro,
            &k.enum_get,
            &k.enum_get_code,
            &k.enum_fget,
            &k.enum_fget_code,
            &k.s_isoformat,
            &k.s_utcoffset,
            &k.s_value,
            &k.s_value_,
            &k.s_int,
            &k.s_str,
            &k.s_class,
            &k.s_instancecheck,
            &k.s_fget,
            &k.s_get,
            &k.s_date,
            &k.s_time,
            &k.s_uuid,
            &k.s_decimal,
            &k.s_enum,
            &k.s_hex,
            &k.s_bytes};
}

// module.name when it is a type: a new reference, or null with an exception
// pending.
PyObject *class_of(PyObject *module, const char *module_name, PyObject *name) noexcept {
    Ref cls(PyObject_GetAttr(module, name));
    if (cls && !PyType_Check(cls.get())) {
        PyErr_Format(PyExc_TypeError, "%s.%U is not a type", module_name, name);
        return nullptr;
    }
    return cls.release();
}

// cls.__dict__[name] as a new reference when it is of the given type;
// null, with nothing pending, when it is missing or of another type (or
// the lookup raised an Exception), and null with the exception pending when
// the lookup raised one not to discard (errors.hpp).
PyObject *own_attribute(PyObject *cls, PyObject *name, PyTypeObject *type) noexcept {
    auto *t = reinterpret_cast<PyTypeObject *>(cls);
    if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE) || !t->tp_dict)
        return nullptr;
    PyObject *item = PyDict_GetItemWithError(t->tp_dict, name);  // borrowed
    if (!item || !PyObject_TypeCheck(item, type)) {
        static_cast<void>(discard_error());
        return nullptr;
    }
    return Py_NewRef(item);
}

// True when code.attr equals text.
bool code_attr_is(PyObject *code, const char *attr, PyObject *text) noexcept {
    Ref value(PyObject_GetAttrString(code, attr));
    int same = value ? PyObject_RichCompareBool(value.get(), text, Py_EQ) : -1;
    return same > 0;
}

// The code of fn, a new reference, when fn is a plain function compiled
// from module's own source file with the given qualified name and, when
// `reads` names any, reading no attribute or global but those, in that
// order; otherwise null, with nothing pending. So a function put there by
// other code (a wrapper, a lambda, a function given another's code) is not
// taken for the module's own; only one made to pass for it would be.
// Reading the module's __file__ and comparing may run Python code: an
// exception not to discard leaves null with it pending.
PyObject *own_code(PyObject *fn, PyObject *module, const char *qualname,
                   std::initializer_list<const char *> reads) noexcept {
    if (!fn || !PyFunction_Check(fn))
        return nullptr;
    PyObject *code = PyFunction_GET_CODE(fn);  // borrowed
    Ref file(PyObject_GetAttrString(module, "__file__"));
    Ref name(PyUnicode_FromString(qualname));
    Ref names(PyTuple_New(static_cast<Py_ssize_t>(reads.size())));
    Py_ssize_t i = 0;
    for (const char *read : reads) {
        PyObject *text = names ? PyUnicode_FromString(read) : nullptr;
        if (!text)
            break;
        PyTuple_SET_ITEM(names.get(), i++, text);
    }
    bool own = file && name && i == static_cast<Py_ssize_t>(reads.size()) &&
               code_attr_is(code, "co_filename", file.get()) &&
               code_attr_is(code, "co_qualname", name.get()) &&
               (reads.size() == 0 || code_attr_is(code, "co_names", names.get()));
    if (!discard_error())
        return nullptr;
    return own ? Py_NewRef(code) : nullptr;
}

// prop.fget, a new reference, read through property's own member (its
// type is built in and cannot change), so that no Python code runs;
// prop.__init__ can set it again at any time.
PyObject *property_getter(PyObject *prop, const KnownObjects &k) noexcept {
    return Py_TYPE(k.property_fget)
        ->tp_descr_get(k.property_fget, prop, reinterpret_cast<PyObject *>(&PyProperty_Type));
}

// cls.__dict__[name] when it is a plain property whose getter is module's
// own function of that qualified name reading `reads`: the property, its
// getter and the getter's code, or false with them left null.
bool own_property(const KnownObjects &k, PyObject *cls, PyObject *name, const char *qualname,
                  std::initializer_list<const char *> reads, PyObject *&prop, PyObject *&fget,
                  PyObject *&code) noexcept {
    Ref p(own_attribute(cls, name, &PyProperty_Type));
    if (!p || !Py_IS_TYPE(p.get(), &PyProperty_Type))
        return false;
    Ref f(property_getter(p.get(), k));
    if (!discard_error())
        return false;
    Ref c(own_code(f.get(), k.uuid_module, qualname, reads));
    if (!c)
        return false;
    prop = p.release();
    fget = f.release();
    code = c.release();
    return true;
}

// UUID.__str__ in one of the forms its text is known for: as 3.11 to 3.13
// define it, the hex digits of `int` ('%032x' % self.int); as 3.14 does,
// those of self.hex, which is self.bytes.hex(), which is
// self.int.to_bytes(16). Anything else leaves uuid_str_code null.
bool fill_uuid_str(KnownObjects &k) noexcept {
    k.uuid_str_code = own_code(k.uuid_str, k.uuid_module, "UUID.__str__", {"int"});
    if (k.uuid_str_code || PyErr_Occurred())
        return !PyErr_Occurred();
    Ref member(PyObject_GetAttr(reinterpret_cast<PyObject *>(&PyProperty_Type), k.s_fget));
    if (!discard_error())
        return false;
    if (!member || !Py_IS_TYPE(member.get(), &PyMemberDescr_Type))
        return true;
    k.property_fget = member.release();
    Ref code(own_code(k.uuid_str, k.uuid_module, "UUID.__str__", {"hex"}));
    if (code &&
        own_property(k, k.uuid, k.s_hex, "UUID.hex", {"bytes", "hex"}, k.uuid_hex, k.uuid_hex_fget,
                     k.uuid_hex_code) &&
        own_property(k, k.uuid, k.s_bytes, "UUID.bytes", {"int", "to_bytes"}, k.uuid_bytes,
                     k.uuid_bytes_fget, k.uuid_bytes_code)) {
        k.uuid_str_code = code.release();
        return true;
    }
    for (PyObject **f : {&k.uuid_hex, &k.uuid_hex_fget, &k.uuid_hex_code, &k.uuid_bytes,
                         &k.uuid_bytes_fget, &k.uuid_bytes_code})
        Py_CLEAR(*f);
    return !PyErr_Occurred();
}

PyObject *find_in_mro(PyTypeObject *type, PyObject *name, PyTypeObject *skip,
                      bool &certain) noexcept;

// True when property.fget reads the instance's own attribute and runs no
// Python code: the generic lookup, and no class in the lookup order but
// object defines fget. Read so, not through its __dict__: materialising
// an instance's dict would slow down every later lookup on it from Python.
bool fget_plainly_read(PyTypeObject *property, const KnownObjects &k) noexcept {
    bool certain;
    return property->tp_getattro == PyObject_GenericGetAttr &&
           !find_in_mro(property, k.s_fget, &PyBaseObject_Type, certain) && certain;
}

// Enum's `value` property, its class with its MRO and __get__, and its
// getter, the functions with their code, when all are as enum defined them;
// otherwise left null. False with an exception pending that reading them
// raised and that is not one to discard.
bool fill_enum_value(KnownObjects &k) noexcept {
    Ref name(PyUnicode_InternFromString("property"));
    Ref property(name ? class_of(k.enum_module, "enum", name.get()) : nullptr);
    if (!property)
        return discard_error();
    auto *property_type = reinterpret_cast<PyTypeObject *>(property.get());
    Ref value(own_attribute(k.enum_base, k.s_value, property_type));
    if (!value || !Py_IS_TYPE(value.get(), property_type) || !property_type->tp_mro)
        return !PyErr_Occurred();
    Ref get(own_attribute(property.get(), k.s_get, &PyFunction_Type));
    if (!get && PyErr_Occurred())
        return false;
    Ref get_code(own_code(get.get(), k.enum_module, "property.__get__", {}));
    if (!get_code && PyErr_Occurred())
        return false;
    Ref fget(fget_plainly_read(property_type, k) ? PyObject_GetAttr(value.get(), k.s_fget)
                                                 : nullptr);
    if (!discard_error())
        return false;
    Ref fget_code(own_code(fget.get(), k.enum_module, "Enum.value", {"_value_"}));
    if (!get_code || !fget_code)
        return !PyErr_Occurred();
    k.enum_property_mro = Py_NewRef(property_type->tp_mro);
    k.enum_value = value.release();
    k.enum_property = property.release();
    k.enum_get = get.release();
    k.enum_get_code = get_code.release();
    k.enum_fget = fget.release();
    k.enum_fget_code = fget_code.release();
    return true;
}

// The dicts the routes read from, watched from now on: the modules' when
// they are plain modules, UUID's and those of the property's classes
// (object's aside, which cannot change). Not the property's own: 3.13 tells
// no watcher of attributes stored into an instance's inline values, its
// dict materialised or not.
constexpr int kModuleDicts = 4;

void watch_dicts(KnownObjects &k) noexcept {
    PyObject *dicts[compat::WatchedDicts::kMax];
    int n = 0;
    bool fits = true;
    auto add = [&](PyObject *d) {
        if (n < compat::WatchedDicts::kMax)
            dicts[n++] = d;
        else
            fits = false;
    };
    k.modules_watched = true;
    for (PyObject *m : {k.datetime_module, k.uuid_module, k.decimal_module, k.enum_module})
        k.modules_watched &= Py_IS_TYPE(m, &PyModule_Type);
    if (k.modules_watched)
        for (PyObject *m : {k.datetime_module, k.uuid_module, k.decimal_module, k.enum_module})
            add(PyModule_GetDict(m));
    if (k.uuid_str_code)
        add(reinterpret_cast<PyTypeObject *>(k.uuid)->tp_dict);
    if (k.enum_fget_code) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(k.enum_property_mro); ++i) {
            auto *t = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(k.enum_property_mro, i));
            if (t != &PyBaseObject_Type)
                add(t->tp_dict);
        }
    }
    if (fits)
        k.watch.watch(dicts, n);
}

// False with an exception pending; k may then be partly filled.
bool fill(KnownObjects &k) noexcept {
    // The header's route: PyDateTimeAPI, this file's own pointer to the C API.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI)
        return false;
    const std::pair<PyObject **, const char *> names[] = {{&k.s_isoformat, "isoformat"},
                                                          {&k.s_utcoffset, "utcoffset"},
                                                          {&k.s_value, "value"},
                                                          {&k.s_value_, "_value_"},
                                                          {&k.s_int, "int"},
                                                          {&k.s_str, "__str__"},
                                                          {&k.s_class, "__class__"},
                                                          {&k.s_instancecheck, "__instancecheck__"},
                                                          {&k.s_fget, "fget"},
                                                          {&k.s_get, "__get__"},
                                                          {&k.s_date, "date"},
                                                          {&k.s_time, "time"},
                                                          {&k.s_uuid, "UUID"},
                                                          {&k.s_decimal, "Decimal"},
                                                          {&k.s_enum, "Enum"},
                                                          {&k.s_hex, "hex"},
                                                          {&k.s_bytes, "bytes"}};
    for (auto [field, text] : names)
        if (!(*field = PyUnicode_InternFromString(text)))
            return false;
    if (!(k.datetime_module = PyImport_ImportModule("datetime")) ||
        !(k.uuid_module = PyImport_ImportModule("uuid")) ||
        !(k.decimal_module = PyImport_ImportModule("decimal")) ||
        !(k.enum_module = PyImport_ImportModule("enum")) ||
        !(k.uuid = class_of(k.uuid_module, "uuid", k.s_uuid)) ||
        !(k.decimal = class_of(k.decimal_module, "decimal", k.s_decimal)) ||
        !(k.enum_base = class_of(k.enum_module, "enum", k.s_enum)))
        return false;
    k.plain_metaclasses = true;
    for (PyTypeObject *cls : {PyDateTimeAPI->DateType, PyDateTimeAPI->TimeType})
        k.plain_metaclasses &= Py_IS_TYPE(cls, &PyType_Type);
    for (PyObject *cls : {k.uuid, k.decimal})
        k.plain_metaclasses &= Py_IS_TYPE(cls, &PyType_Type);
    // Each may leave an exception not to discard pending.
    if (!(k.uuid_int = own_attribute(k.uuid, k.s_int, &PyMemberDescr_Type)) && PyErr_Occurred())
        return false;
    if (!(k.uuid_str = own_attribute(k.uuid, k.s_str, &PyFunction_Type)) && PyErr_Occurred())
        return false;
    if (!fill_uuid_str(k))
        return false;
    // An immutable class is not one of Python code; decimal's C one writes
    // its text with no Python code run.
    k.decimal_is_builtin =
        reinterpret_cast<PyTypeObject *>(k.decimal)->tp_flags & Py_TPFLAGS_IMMUTABLETYPE;
    return fill_enum_value(k);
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
    KnownObjects &g = detail::g_known;
    k.function = g.function;
    k.then_type = g.then_type;
    k.filled = true;
    g = k;
    watch_dicts(g);
    return &g;
}

/*=== What the routes may take from the watched dicts ===*/

// The watched dicts read again. The watch is reset first: a lookup may run
// Python code (a key's __eq__) that changes them once more, and then no
// route is open for this call. Without a watch none ever is.
[[gnu::noinline]] const KnownObjects::Routes &reread_routes() noexcept {
    KnownObjects &k = detail::g_known;
    k.routes = KnownObjects::Routes{};
    if (!k.watch.usable())
        return k.routes;
    k.watch.mark_seen();
    // A module's dict may hold a key whose __eq__ is Python code: an
    // exception not to discard ends the reading, pending, with no route open.
    bool stopped = false;
    auto holds = [&stopped](PyObject *dict, PyObject *name, PyObject *expected) {
        if (stopped)
            return false;
        bool same = PyDict_GetItemWithError(dict, name) == expected;
        stopped = !discard_error();
        return same && !stopped;
    };
    KnownObjects::Routes r;
    r.bound = k.modules_watched && Py_IS_TYPE(k.datetime_module, &PyModule_Type) &&
              Py_IS_TYPE(k.uuid_module, &PyModule_Type) &&
              Py_IS_TYPE(k.decimal_module, &PyModule_Type) &&
              Py_IS_TYPE(k.enum_module, &PyModule_Type);
    r.bound = r.bound &&
              holds(PyModule_GetDict(k.datetime_module), k.s_date,
                    reinterpret_cast<PyObject *>(PyDateTimeAPI->DateType)) &&
              holds(PyModule_GetDict(k.datetime_module), k.s_time,
                    reinterpret_cast<PyObject *>(PyDateTimeAPI->TimeType)) &&
              holds(PyModule_GetDict(k.uuid_module), k.s_uuid, k.uuid) &&
              holds(PyModule_GetDict(k.decimal_module), k.s_decimal, k.decimal) &&
              holds(PyModule_GetDict(k.enum_module), k.s_enum, k.enum_base);
    auto *uuid = reinterpret_cast<PyTypeObject *>(k.uuid);
    r.uuid = k.uuid_int && k.uuid_str_code && uuid->tp_getattro == PyObject_GenericGetAttr &&
             holds(uuid->tp_dict, k.s_str, k.uuid_str) &&
             holds(uuid->tp_dict, k.s_int, k.uuid_int) &&
             (!k.uuid_hex || (holds(uuid->tp_dict, k.s_hex, k.uuid_hex) &&
                              holds(uuid->tp_dict, k.s_bytes, k.uuid_bytes)));
    auto *property = reinterpret_cast<PyTypeObject *>(k.enum_property);
    r.enum_value = k.enum_fget_code && holds(property->tp_dict, k.s_get, k.enum_get) &&
                   fget_plainly_read(property, k);
    if (!stopped && k.watch.unchanged())
        k.routes = r;
    return k.routes;
}

// The routes open now; a copy, valid until Python code may have run. Its
// `bound` also needs each module to be still a plain module: a subclass
// could answer for an attribute before the module's dict does. Reading them
// again may leave an exception pending (none open then): callers check.
inline KnownObjects::Routes routes_now(const KnownObjects &k) noexcept {
    KnownObjects::Routes r = k.watch.unchanged() ? k.routes : reread_routes();
    r.bound &=
        Py_IS_TYPE(k.datetime_module, &PyModule_Type) & Py_IS_TYPE(k.uuid_module, &PyModule_Type) &
        Py_IS_TYPE(k.decimal_module, &PyModule_Type) & Py_IS_TYPE(k.enum_module, &PyModule_Type);
    return r;
}

// routes_now(k).bound, for the routes that need nothing else: the module
// dicts come first in the watch (watch_dicts), and while they are as last
// read, so is `bound`, whatever became of the other dicts.
inline bool bound_now(const KnownObjects &k) noexcept {
    bool plain_modules =
        Py_IS_TYPE(k.datetime_module, &PyModule_Type) & Py_IS_TYPE(k.uuid_module, &PyModule_Type) &
        Py_IS_TYPE(k.decimal_module, &PyModule_Type) & Py_IS_TYPE(k.enum_module, &PyModule_Type);
    if (k.routes.bound && k.watch.unchanged_first(kModuleDicts)) [[likely]]
        return plain_modules;
    return routes_now(k).bound;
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

// True when the property's getter is still fget with that code; nothing
// is left pending either way (the member read does not fail on a plain
// property, which the watched dict still holds).
bool getter_is(PyObject *prop, PyObject *fget, PyObject *code, const KnownObjects &k) noexcept {
    Ref now(property_getter(prop, k));
    if (!now) [[unlikely]]
        PyErr_Clear();
    return now.get() == fget && PyFunction_GET_CODE(fget) == code;
}

// str(u) for an exact UUID is the hex form of its `int`, grouped 8-4-4-4-12,
// as long as UUID keeps the `int` slot, the __str__ and its code that uuid
// defined (and, in 3.14's form, the `hex` and `bytes` properties with their
// getters and code), and the generic attribute lookup by which these read.
Py_ssize_t uuid_text(PyObject *u, const KnownObjects &k, KnownObjects::Routes r,
                     char *out) noexcept {
    if (!r.uuid || PyFunction_GET_CODE(k.uuid_str) != k.uuid_str_code)
        return kDecline;
    if (k.uuid_hex && !(getter_is(k.uuid_hex, k.uuid_hex_fget, k.uuid_hex_code, k) &&
                        getter_is(k.uuid_bytes, k.uuid_bytes_fget, k.uuid_bytes_code, k)))
        return kDecline;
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
// pending. r is the routes open now.
Py_ssize_t native_text(PyObject *obj, const KnownObjects &k, KnownObjects::Routes r,
                       char *out) noexcept {
    if (!r.bound)
        return kDecline;
    if (PyDateTime_CheckExact(obj))
        return datetime_text(obj, k, out);
    if (PyDate_CheckExact(obj)) {
        char *p = put_date(out, obj);
        return p - out;
    }
    if (Py_TYPE(obj) == reinterpret_cast<PyTypeObject *>(k.uuid))
        return uuid_text(obj, k, r, out);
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

// t's dict, borrowed, or null when the lookup may not read it so: a static
// built-in type keeps its dict apart from tp_dict from 3.12, and then only
// an immutable type's dict is known to outlive the reference given back.
PyObject *class_dict(PyTypeObject *t) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
        if (!(t->tp_flags & Py_TPFLAGS_IMMUTABLETYPE))
            return nullptr;
        PyObject *dict = PyType_GetDict(t);
        Py_XDECREF(dict);  // the type holds it for its life
        return dict;
    }
#endif
    return t->tp_dict;
}

// What the generic attribute lookup finds for `name` in the classes of
// type's MRO, read with no Python code run: the first class dict entry
// (borrowed), or null when no class has one. `certain` is false when that
// cannot be known so: the lookup is not the generic one, or a class on the
// way (other than `skip`) has no dict that can be read (class_dict), or a
// dict lookup failed.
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
        PyObject *dict = class_dict(t);
        if (!dict)
            return nullptr;
        if (PyObject *found = PyDict_GetItemWithError(dict, name)) {
            certain = true;
            return found;
        }
        if (PyErr_Occurred()) {
            // Even KeyboardInterrupt: the interpreter's own lookup in class
            // dicts discards every error, so the lookup that decides then
            // cannot see it either.
            PyErr_Clear();
            return nullptr;
        }
    }
    certain = true;
    return nullptr;
}

// True when member.value is certainly member._value_, read with no Python
// code run: no class before Enum in the lookup order defines `value`, and
// Enum's property is still the data descriptor of enum's class `property`,
// whose __get__ (as enum defined it) calls self.fget(member), and fget is
// still the getter enum defined, returning self._value_.
bool property_reads_value_(const KnownObjects &k) noexcept;

bool value_is_own_property(PyTypeObject *type, const KnownObjects &k,
                           KnownObjects::Routes r) noexcept {
    bool certain;
    return r.enum_value && find_in_mro(type, k.s_value, nullptr, certain) == k.enum_value &&
           property_reads_value_(k);
}

// The property half of value_is_own_property, for a class whose lookup of
// `value` finds Enum's property.
bool property_reads_value_(const KnownObjects &k) noexcept {
    PyTypeObject *property = Py_TYPE(k.enum_value);
    if (property != reinterpret_cast<PyTypeObject *>(k.enum_property) ||
        property->tp_mro != k.enum_property_mro || !property->tp_descr_set ||
        PyFunction_GET_CODE(k.enum_get) != k.enum_get_code ||
        PyFunction_GET_CODE(k.enum_fget) != k.enum_fget_code)
        return false;
    // self.fget, read each time (see watch_dicts), as fget_plainly_read
    // allows: the generic lookup, and no Python code runs.
    Ref fget(PyObject_GenericGetAttr(k.enum_value, k.s_fget));
    return discard_error() && fget.get() == k.enum_fget;
}

PyObject *member_value(PyObject *member, const KnownObjects &k, KnownObjects::Routes r) noexcept {
    if (value_is_own_property(Py_TYPE(member), k, r))
        return PyObject_GetAttr(member, k.s_value_);
    if (PyErr_Occurred())
        return nullptr;
    ++detail::g_known.definition_routes;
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
    PyErr_Clear();  // as the interpreter's lookup does (find_in_mro)
    return true;
}

// The definition's isinstance checks, in its order.
enum class Step : uint8_t { DateOrTime, UuidOrDecimal, Enum };

// isinstance(obj, classes) for the classes the step names, read from their
// modules as the definition reads them: 1, 0, or -1 with an exception
// pending.
[[gnu::noinline]] int step_as_bound(PyObject *obj, const KnownObjects &k, Step step) noexcept {
    PyObject *module = step == Step::DateOrTime      ? k.datetime_module
                       : step == Step::UuidOrDecimal ? k.uuid_module
                                                     : k.enum_module;
    PyObject *name = step == Step::DateOrTime      ? k.s_date
                     : step == Step::UuidOrDecimal ? k.s_uuid
                                                   : k.s_enum;
    Ref first(PyObject_GetAttr(module, name));
    if (!first)
        return -1;
    if (step == Step::Enum)
        return PyObject_IsInstance(obj, first.get());
    Ref second(step == Step::DateOrTime ? PyObject_GetAttr(k.datetime_module, k.s_time)
                                        : PyObject_GetAttr(k.decimal_module, k.s_decimal));
    Ref classes(second ? PyTuple_Pack(2, first.get(), second.get()) : nullptr);
    return classes ? PyObject_IsInstance(obj, classes.get()) : -1;
}

// One of the definition's checks of obj; `direct` as for is_instance, for
// the recorded classes; r is the routes open now, read again when the
// check may have run Python code.
int definition_step(PyObject *obj, const KnownObjects &k, Step step, bool direct,
                    KnownObjects::Routes &r) noexcept {
    int result;
    if (!r.bound) [[unlikely]] {
        result = step_as_bound(obj, k, step);
        direct = false;
    } else if (step == Step::Enum) {
        direct = direct && enum_check_is_plain(k);
        result = is_instance(obj, k.enum_base, direct);
    } else {
        PyObject *first = step == Step::DateOrTime
                              ? reinterpret_cast<PyObject *>(PyDateTimeAPI->DateType)
                              : k.uuid;
        PyObject *second = step == Step::DateOrTime
                               ? reinterpret_cast<PyObject *>(PyDateTimeAPI->TimeType)
                               : k.decimal;
        direct = direct && k.plain_metaclasses;
        result = is_instance(obj, first, direct);
        if (result == 0)
            result = is_instance(obj, second, direct);
    }
    if (!direct) {
        r = routes_now(k);
        if (PyErr_Occurred())
            return -1;
    }
    return result;
}

// hook(obj) for an object the definition does not take, on a nesting level
// of its own: a hook made of native callables can come back here without a
// Python frame.
[[gnu::noinline]] PyObject *call_then(PyObject *hook, PyObject *obj) noexcept {
    NestedCall call;
    if (!call.entered())
        return nullptr;
    Ref held = Ref::borrow(hook);
    return PyObject_CallOneArg(hook, obj);
}

// native_default(obj) once native_text has declined it, r being the routes
// open now; `then`, when not null, answers in place of the TypeError. In
// the second round (an enumeration member's value) an object that is none
// of the classes is the answer itself.
PyObject *convert(PyObject *obj, const KnownObjects &k, KnownObjects::Routes r, bool second_round,
                  PyObject *then) noexcept {
    if (r.bound) {
        if (PyDateTime_CheckExact(obj) || PyDate_CheckExact(obj) || PyTime_CheckExact(obj)) {
            ++detail::g_known.definition_routes;
            return PyObject_CallMethodNoArgs(obj, k.s_isoformat);
        }
        PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(obj));
        detail::g_known.definition_routes += type == k.uuid;
        if (type == k.uuid || type == k.decimal)
            return PyObject_Str(obj);
        if (second_round && is_plain_builtin(Py_TYPE(obj)))
            return Py_NewRef(obj);
    }
    detail::g_known.definition_routes += !r.bound;
    bool direct = class_is_type(Py_TYPE(obj), k);
    int found = definition_step(obj, k, Step::DateOrTime, direct, r);
    if (found != 0)
        return found > 0 ? PyObject_CallMethodNoArgs(obj, k.s_isoformat) : nullptr;
    found = definition_step(obj, k, Step::UuidOrDecimal, direct, r);
    if (found != 0)
        return found > 0 ? PyObject_Str(obj) : nullptr;
    if (second_round)
        return Py_NewRef(obj);
    found = definition_step(obj, k, Step::Enum, direct, r);
    if (found <= 0)
        return found < 0 ? nullptr : then ? call_then(then, obj) : fail_unsupported(obj);
    Ref value(member_value(obj, k, r));
    if (!value)
        return nullptr;
    r = routes_now(k);
    if (PyErr_Occurred())
        return nullptr;
    char text[kTextMax];
    Py_ssize_t n = native_text(value.get(), k, r, text);
    if (n < 0)
        return nullptr;
    return n > 0 ? ascii_str(text, static_cast<size_t>(n)) : convert(value.get(), k, r, true, then);
}

PyObject *convert_guarded(PyObject *obj, const KnownObjects &k, KnownObjects::Routes r,
                          PyObject *then) noexcept {
    NestedCall call;
    return call.entered() ? convert(obj, k, r, false, then) : nullptr;
}

// native_default's answer for obj: the length of its text, written to text
// from the fields alone; or 0, with replaced set to the object the methods
// give; or -1. replaced is null unless 0 is returned, and an exception is
// pending whenever replaced is null and no text was written.
Py_ssize_t native_answer(PyObject *obj, char (&text)[kTextMax], PyObject *&replaced,
                         PyObject *then) noexcept {
    replaced = nullptr;
    const KnownObjects *k = known_objects().filled ? &known_objects() : fill_known();
    if (!k)
        return -1;
    // Read once before any Python code runs: the definition's first check
    // comes before the isoformat that asks a tzinfo for its offset.
    KnownObjects::Routes r = routes_now(*k);
    if (PyErr_Occurred()) [[unlikely]]
        return -1;
    Py_ssize_t n = native_text(obj, *k, r, text);
    if (n != 0)
        return n;
    replaced = convert_guarded(obj, *k, r, then);
    return replaced ? 0 : -1;
}

}  // namespace

Py_ssize_t definition_routes() noexcept { return detail::g_known.definition_routes; }

void remember_native_default(PyObject *fn) noexcept {
    if (!detail::g_known.function)
        detail::g_known.function = Py_NewRef(fn);
}

PyObject *native_default(PyObject *obj, PyObject *then) noexcept {
    char text[kTextMax];
    PyObject *replaced;
    Py_ssize_t n = native_answer(obj, text, replaced, then);
    return n > 0 ? ascii_str(text, static_cast<size_t>(n)) : replaced;
}

namespace {

// Digits, hex and punctuation only: nothing to escape.
bool put_text(OutputBuffer &b, const char *text, Py_ssize_t n) noexcept {
    if (!reserve(b, static_cast<size_t>(n) + 2))
        return false;
    b.text[b.length++] = '"';
    put_raw(b, text, static_cast<size_t>(n));
    b.text[b.length++] = '"';
    return true;
}

// A time zone whose offset is known without a call: none, or UTC.
inline bool plain_zone(PyObject *tzinfo) noexcept {
    return tzinfo == Py_None || tzinfo == PyDateTimeAPI->TimeZone_UTC;
}

}  // namespace

bool write_native_default(PyObject *value, PyObject *then, OutputBuffer &b,
                          PyObject *&replaced) noexcept {
    char text[kTextMax];
    Py_ssize_t n = native_answer(value, text, replaced, then);
    return n > 0 && put_text(b, text, n);
}

namespace {

int write_exact(PyObject *value, const KnownObjects &k, OutputBuffer &b, bool members) noexcept;

// t's version tag when it has a valid one, else 0. Any change to t's dict
// or bases, or to those of a class before it in its lookup order, gives it
// a new one.
inline unsigned int valid_tag(PyTypeObject *t) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    if (!(t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG))
        return 0;
#endif
    return t->tp_version_tag;
}

// True when the definition's checks of a member of type would go the same
// way every time while type's version tag and that of Enum's metaclass
// stay: obj.__class__ is type(obj), isinstance is decided by the lookup
// order alone, type is an Enum subclass and none of the other classes',
// `value` is Enum's property and `_value_` a plain instance attribute.
// Which classes the modules bind, and Enum's property itself, are read at
// each call.
bool member_class_plain(PyTypeObject *type, const KnownObjects &k) noexcept {
    if (!PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(k.enum_base)) ||
        !k.plain_metaclasses || !enum_check_is_plain(k) || !class_is_type(type, k))
        return false;
    for (PyObject *cls : {reinterpret_cast<PyObject *>(PyDateTimeAPI->DateType),
                          reinterpret_cast<PyObject *>(PyDateTimeAPI->TimeType), k.uuid, k.decimal})
        if (PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(cls)))
            return false;
    bool certain;
    if (find_in_mro(type, k.s_value, nullptr, certain) != k.enum_value)
        return false;
    PyObject *own = find_in_mro(type, k.s_value_, nullptr, certain);
    return certain && (!own || !Py_TYPE(own)->tp_descr_get);
}

// A member of a class the table holds, or of one that member_class_plain
// admits, which then takes its slot.
bool known_member_class(PyTypeObject *type, const KnownObjects &k) noexcept {
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE))
        return false;
    auto *meta = Py_TYPE(k.enum_base);
    unsigned int tag = valid_tag(type), meta_tag = valid_tag(meta);
    if (!tag || !meta_tag) [[unlikely]] {
#if PY_VERSION_HEX >= 0x030C0000
        // Tags are given on first lookup; 3.11 has no public way to ask.
        PyUnstable_Type_AssignVersionTag(type);
        PyUnstable_Type_AssignVersionTag(meta);
        tag = valid_tag(type);
        meta_tag = valid_tag(meta);
#endif
        if (!tag || !meta_tag)
            return false;
    }
    auto &slot = detail::g_known.member_classes[(reinterpret_cast<uintptr_t>(type) >> 4) %
                                                KnownObjects::kMemberClasses];
    if (slot.type == type && slot.tag == tag && slot.meta_tag == meta_tag) [[likely]]
        return true;
    if (!member_class_plain(type, k) || valid_tag(type) != tag || valid_tag(meta) != meta_tag)
        return false;
    slot = {type, tag, meta_tag};
    return true;
}

// dumps' route for a member of a known class: its `_value_`, written as
// the definition's answer would be when that is a plain scalar or one of
// the exact types; 0 when the definition's own route must decide.
int write_member(PyObject *member, const KnownObjects &k, OutputBuffer &b) noexcept {
    if (!known_member_class(Py_TYPE(member), k))
        return 0;
    KnownObjects::Routes r = routes_now(k);
    if (!r.bound || !r.enum_value || !property_reads_value_(k))
        return 0;
    // The generic lookup, as member_class_plain found (class_is_type).
    Ref value(PyObject_GenericGetAttr(member, k.s_value_));
    if (!value)
        return -1;
    PyObject *v = value.get();
    PyTypeObject *type = Py_TYPE(v);
    if (type == &PyUnicode_Type)
        return write_str_object(v, b) ? 1 : -1;
    if (type == &PyLong_Type)
        return write_int(v, b) ? 1 : -1;
    if (v == Py_None || v == Py_True || v == Py_False) {
        const char *text = v == Py_None ? "null" : v == Py_True ? "true" : "false";
        size_t n = v == Py_False ? 5 : 4;
        if (!reserve(b, n))
            return -1;
        put_raw(b, text, n);
        return 1;
    }
    if (type == &PyFloat_Type)
        return write_float(PyFloat_AS_DOUBLE(v), b) ? 1 : -1;
    // A member held as a value is the answer itself, not converted again.
    return write_exact(v, k, b, false);
}

// write_exact for what is not a date, datetime or time.
[[gnu::noinline]] int write_exact_other(PyObject *value, const KnownObjects &k, OutputBuffer &b,
                                        bool members) noexcept {
    PyTypeObject *type = Py_TYPE(value);
    // routes_now may run Python code (a key's __eq__ in a dict read again).
    Ref held = Ref::borrow(value);
    if (type == reinterpret_cast<PyTypeObject *>(k.uuid)) {
        KnownObjects::Routes r = routes_now(k);
        char text[kTextMax];
        Py_ssize_t n = r.bound ? uuid_text(value, k, r, text) : kDecline;
        return n <= 0 ? 0 : put_text(b, text, n) ? 1 : -1;
    }
    if (type == reinterpret_cast<PyTypeObject *>(k.decimal) && k.decimal_is_builtin) {
        if (!bound_now(k))
            return 0;
        Ref str(PyObject_Str(value));
        return !str ? -1 : write_str_object(str.get(), b) ? 1 : -1;
    }
    return members ? write_member(value, k, b) : 0;
}

int write_exact(PyObject *value, const KnownObjects &k, OutputBuffer &b, bool members) noexcept {
    PyTypeObject *type = Py_TYPE(value);
    if (type != PyDateTimeAPI->DateType && type != PyDateTimeAPI->DateTimeType &&
        type != PyDateTimeAPI->TimeType)
        return write_exact_other(value, k, b, members);
    // The text goes straight after an opening quote, and counts only when
    // the routes are open; value is not read after routes_now, which may
    // run Python code.
    if (!reserve(b, kTextMax + 2))
        return -1;
    char *out = b.text + b.length + 1;
    Py_ssize_t n;
    if (type == PyDateTimeAPI->DateType) {
        n = put_date(out, value) - out;
    } else if (type == PyDateTimeAPI->DateTimeType) {
        if (!plain_zone(PyDateTime_DATE_GET_TZINFO(value)))
            return 0;
        n = datetime_text(value, k, out);
    } else {
        if (!plain_zone(PyDateTime_TIME_GET_TZINFO(value)))
            return 0;
        n = time_text(value, k, out);
    }
    if (n <= 0 || !bound_now(k))
        return 0;
    b.text[b.length] = '"';
    b.text[b.length + 1 + n] = '"';
    b.length += static_cast<size_t>(n) + 2;
    return 1;
}

}  // namespace

int write_exact_known(PyObject *value, OutputBuffer &b) noexcept {
    const KnownObjects &k = detail::g_known;
    if (!k.filled) [[unlikely]]
        return 0;
    return write_exact(value, k, b, true);
}

}  // namespace ts::json
