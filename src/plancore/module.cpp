// Entry of tessaro._plancore: the cached interpreter objects, the constant
// groups and the registration of functions and classes.
#include "../common/compat.hpp"
#include "../common/main_interpreter.hpp"
#include "../common/native_alloc.hpp"
#include "../common/signatures.hpp"
#include "decline.hpp"
#include "iso_time.hpp"
#include "plancore.hpp"

#include <bit>
#include <iterator>

namespace ts {

/*=== Cached interpreter objects ===*/

namespace detail {
CachedObjects g_cached;
}

namespace {

PyObject *import_attr(const char *module, const char *attr) noexcept {
    Ref mod(PyImport_ImportModule(module));
    if (!mod)
        return nullptr;
    return PyObject_GetAttrString(mod.get(), attr);
}

// A retried import after a failed one overwrites fields filled earlier. The
// new reference is in place before the old one is released: the release may
// run Python code that reads the field.
void store(PyObject *&field, PyObject *value) noexcept {
    PyObject *old = field;
    field = value;
    Py_XDECREF(old);
}

// Stores a new reference, or returns false for a null one.
bool store_new(PyObject *&field, PyObject *value) noexcept {
    if (!value)
        return false;
    store(field, value);
    return true;
}

// Stores the class and its fromisoformat.
bool load_iso_class(const char *name, PyObject *&type_field, PyObject *&parse_field) noexcept {
    return store_new(type_field, import_attr("datetime", name)) &&
           store_new(parse_field, PyObject_GetAttrString(type_field, "fromisoformat"));
}

// Stores the attribute only when it is a class.
bool load_type(const char *module, const char *name, const char *not_type_msg,
               PyObject *&field) noexcept {
    PyObject *obj = import_attr(module, name);
    if (!obj)
        return false;
    if (!PyType_Check(obj)) {
        Py_DECREF(obj);
        PyErr_SetString(PyExc_TypeError, not_type_msg);
        return false;
    }
    store(field, obj);
    return true;
}

bool load_interned(const char *text, PyObject *&field) noexcept {
    return store_new(field, PyUnicode_InternFromString(text));
}

bool is_settable_descriptor(PyObject *descr) noexcept {
    return Py_TYPE(descr)->tp_descr_set != nullptr;
}

// As random as the interpreter's str hashes, and fixed by PYTHONHASHSEED as
// they are: hashes of fixed bytes under its secret, 32 bits at least each.
bool init_name_hash_key(uint64_t (&out)[2]) noexcept {
    uint64_t key[2] = {};
    for (int i = 0; i < 4; ++i) {
        char text[] = "tessaro field names 0";
        text[sizeof text - 2] = static_cast<char>('0' + i);
        Ref bytes(PyBytes_FromString(text));
        Py_hash_t h = bytes ? PyObject_Hash(bytes.get()) : -1;
        if (h == -1)
            return false;
        key[i & 1] = std::rotl(key[i & 1], 32) ^ static_cast<uint64_t>(h);
    }
    out[0] = key[0];
    out[1] = key[1];
    return true;
}

bool init_cached_objects() noexcept {
    CachedObjects &c = detail::g_cached;
    if (c.initialised)
        return true;

    if (!load_iso_class("date", c.date_type, c.date_fromisoformat) ||
        !load_iso_class("datetime", c.datetime_type, c.datetime_fromisoformat) ||
        !load_iso_class("time", c.time_type, c.time_fromisoformat))
        return false;

    if (!store_new(c.decimal_type, import_attr("decimal", "Decimal")) ||
        !load_type("datetime", "timedelta", "datetime.timedelta is not a type", c.timedelta_type) ||
        !store_new(c.json_loads, import_attr("json", "loads")) ||
        !load_type("uuid", "UUID", "uuid.UUID is not a type", c.uuid_type))
        return false;

    {
        Ref safe(import_attr("uuid", "SafeUUID"));
        if (!safe || !store_new(c.safe_uuid_unknown, PyObject_GetAttrString(safe.get(), "unknown")))
            return false;
    }

    if (!load_interned("int", c.name_int) || !load_interned("is_safe", c.name_is_safe) ||
        !load_interned("search", c.name_search) || !load_interned("pattern", c.name_pattern) ||
        !store_new(c.re_pattern_type, import_attr("re", "Pattern")) ||
        !load_interned("is_finite", c.name_is_finite) ||
        !load_interned("as_tuple", c.name_as_tuple) || !load_interned("seconds", c.name_seconds))
        return false;
    if (!store_new(c.empty_args, PyTuple_New(0)) ||
        !store_new(c.uuid_int_descr, PyObject_GetAttr(c.uuid_type, c.name_int)) ||
        !store_new(c.uuid_is_safe_descr, PyObject_GetAttr(c.uuid_type, c.name_is_safe)))
        return false;

    if (!store_new(c.object_new, PyObject_GetAttrString(
                                     reinterpret_cast<PyObject *>(&PyBaseObject_Type), "__new__")))
        return false;
    // Made once: every module object hands out the same class, so that one
    // filter catches the warnings of all.
    if (!c.plan_warning &&
        !store_new(c.plan_warning,
                   PyErr_NewExceptionWithDoc(
                       "tessaro._plancore.PlanWarning",
                       "Warned by FieldPlan.add, RowPlan.add and RowPlan.set_model for a rule\n"
                       "that the plan stores and never applies, or a setting with which it\n"
                       "declines (or raises on) every value.",
                       PyExc_UserWarning, nullptr)))
        return false;

    if (!init_decline_type() || !init_iso_time() || !init_name_hash_key(c.name_hash_key))
        return false;

    {
        // An Enum class's isinstance() looks up and calls its metaclass's
        // __instancecheck__; while that is type's own, the answer for a
        // value of a builtin class is known without the call.
        Ref name(PyUnicode_InternFromString("__instancecheck__"));
        if (!name || !store_new(c.enum_meta, import_attr("enum", "EnumType")))
            return false;
        Ref own(PyObject_GetAttr(c.enum_meta, name.get()));
        Ref plain(PyObject_GetAttr(reinterpret_cast<PyObject *>(&PyType_Type), name.get()));
        if (!own || !plain)
            return false;
        c.enum_meta_plain =
            PyType_Check(c.enum_meta) && own.get() == plain.get()
                ? compat::looked_up_class_version(reinterpret_cast<PyTypeObject *>(c.enum_meta))
                : 0;
    }

    if (!is_settable_descriptor(c.uuid_int_descr) ||
        !is_settable_descriptor(c.uuid_is_safe_descr)) {
        PyErr_SetString(PyExc_TypeError, "uuid.UUID slots are not settable data descriptors");
        return false;
    }

    c.initialised = true;
    return true;
}

/*=== Constant groups ===*/

struct Member {
    const char *name;
    uint8_t value;
};

struct Group {
    const char *name;
    const char *doc;
    const Member *members;
    size_t size;
};

#define TS_MEMBER(name, value) Member{#name, value},
#define TS_MEMBERS(Group, doc, MEMBERS) constexpr Member k##Group[] = {MEMBERS(TS_MEMBER)};
TS_CONSTANT_GROUPS(TS_MEMBERS)
#define TS_GROUP(Group, doc, MEMBERS) {#Group, doc, k##Group, std::size(k##Group)},
constexpr Group kGroups[] = {TS_CONSTANT_GROUPS(TS_GROUP)};
#undef TS_GROUP
#undef TS_MEMBERS
#undef TS_MEMBER

// One submodule of int constants per group.
void add_groups(nb::module_ &m) {
    for (const Group &g : kGroups) {
        nb::module_ group = m.def_submodule(g.name, g.doc);
        for (size_t i = 0; i < g.size; ++i)
            group.attr(g.members[i].name) = nb::int_(g.members[i].value);
    }
}

}  // namespace

}  // namespace ts

// Named apart: PyInit__plancore below wraps it so that only the main
// interpreter loads the module (common/main_interpreter.hpp).
NB_MODULE(_plancore_main, m) {
    using namespace ts;
    m.doc() = "Tessaro native data engine: batch hydration and validation plans.";

    if (!init_cached_objects())
        throw nb::python_error();
    // Without a watcher the key walks look every key up.
    if (!compat::DictWatch::start())
        PyErr_Clear();

    m.def("noop", []() {}, "Do nothing. Used to measure the Python<->native call cost.");
#ifdef TESSARO_NATIVE_FAULTS
    register_native_faults(m);
#endif
    register_uuid(m);
    register_convert(m);

    add_groups(m);
    m.attr("PlanWarning") = nb::borrow(cached_objects().plan_warning);
    m.attr("Decline") = nb::borrow(cached_objects().decline_type);
    register_field_plan(m);
    register_row_plan(m);

    if (!signatures::expose(m.ptr()))
        throw nb::python_error();
}

extern "C" NB_EXPORT PyObject *PyInit__plancore() {
    static ts::MainInterpreterModule module_def("_plancore", PyInit__plancore_main);
    return module_def.init();
}
