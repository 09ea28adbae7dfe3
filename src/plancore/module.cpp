// Entry of tessaro._plancore: the cached interpreter objects, the constant
// groups and the registration of functions and classes.
#include "plancore.hpp"

#include "../common/main_interpreter.hpp"
#include "../common/signatures.hpp"

namespace ts {

/*=== Cached interpreter objects ===*/

namespace detail {
CachedObjects g_cached;
}

PyObject *import_attr(const char *module, const char *attr) noexcept {
    Ref mod(PyImport_ImportModule(module));
    if (!mod)
        return nullptr;
    return PyObject_GetAttrString(mod.get(), attr);
}

namespace {

// A retried import after a failed one overwrites fields filled earlier. The
// new reference is in place before the old one is released: the release may
// run Python code that reads the field.
void store(PyObject *&field, PyObject *value) noexcept {
    PyObject *old = field;
    field = value;
    Py_XDECREF(old);
}

// Stores the class and its fromisoformat.
bool load_iso_class(const char *name, PyObject *&type_field, PyObject *&parse_field) noexcept {
    PyObject *type = import_attr("datetime", name);
    if (!type)
        return false;
    store(type_field, type);
    PyObject *parse = PyObject_GetAttrString(type, "fromisoformat");
    if (!parse)
        return false;
    store(parse_field, parse);
    return true;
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
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s)
        return false;
    store(field, s);
    return true;
}

bool is_settable_descriptor(PyObject *descr) noexcept {
    return Py_TYPE(descr)->tp_descr_set != nullptr;
}

}  // namespace

bool init_cached_objects() noexcept {
    CachedObjects &c = detail::g_cached;
    if (c.initialised)
        return true;

    if (!load_iso_class("date", c.date_type, c.date_fromisoformat) ||
        !load_iso_class("datetime", c.datetime_type, c.datetime_fromisoformat) ||
        !load_iso_class("time", c.time_type, c.time_fromisoformat))
        return false;

    PyObject *decimal = import_attr("decimal", "Decimal");
    if (!decimal)
        return false;
    store(c.decimal_type, decimal);

    if (!load_type("datetime", "timedelta", "datetime.timedelta is not a type", c.timedelta_type))
        return false;

    PyObject *loads = import_attr("json", "loads");
    if (!loads)
        return false;
    store(c.json_loads, loads);

    if (!load_type("uuid", "UUID", "uuid.UUID is not a type", c.uuid_type))
        return false;

    {
        Ref safe(import_attr("uuid", "SafeUUID"));
        if (!safe)
            return false;
        PyObject *unknown = PyObject_GetAttrString(safe.get(), "unknown");
        if (!unknown)
            return false;
        store(c.safe_uuid_unknown, unknown);
    }

    if (!load_interned("int", c.name_int) || !load_interned("is_safe", c.name_is_safe) ||
        !load_interned("search", c.name_search) ||
        !load_interned("is_finite", c.name_is_finite) ||
        !load_interned("as_tuple", c.name_as_tuple) || !load_interned("seconds", c.name_seconds))
        return false;
    PyObject *empty = PyTuple_New(0);
    if (!empty)
        return false;
    store(c.empty_args, empty);

    PyObject *int_descr = PyObject_GetAttr(c.uuid_type, c.name_int);
    if (!int_descr)
        return false;
    store(c.uuid_int_descr, int_descr);
    PyObject *safe_descr = PyObject_GetAttr(c.uuid_type, c.name_is_safe);
    if (!safe_descr)
        return false;
    store(c.uuid_is_safe_descr, safe_descr);

    if (!is_settable_descriptor(c.uuid_int_descr) ||
        !is_settable_descriptor(c.uuid_is_safe_descr)) {
        PyErr_SetString(PyExc_TypeError, "uuid.UUID slots are not settable data descriptors");
        return false;
    }

    c.initialised = true;
    return true;
}

/*=== Constant groups ===*/

namespace {

struct Member {
    const char *name;
    uint8_t value;
};

template <typename E>
constexpr Member member(const char *name, E value) {
    return {name, static_cast<uint8_t>(value)};
}

constexpr std::array kTypeCodes{
    member("PASSTHROUGH", TypeCode::PASSTHROUGH), member("STR", TypeCode::STR),
    member("INT", TypeCode::INT),                 member("FLOAT", TypeCode::FLOAT),
    member("BOOL", TypeCode::BOOL),               member("DATE", TypeCode::DATE),
    member("DATETIME", TypeCode::DATETIME),       member("TIME", TypeCode::TIME),
    member("DECIMAL", TypeCode::DECIMAL),         member("UUID", TypeCode::UUID),
    member("JSON", TypeCode::JSON),               member("BYTES", TypeCode::BYTES),
    member("DURATION", TypeCode::DURATION),       member("CHOICE", TypeCode::CHOICE),
    member("ENUM", TypeCode::ENUM),               member("NESTED", TypeCode::NESTED),
    member("UNSUPPORTED", TypeCode::UNSUPPORTED),
};

constexpr std::array kContainerKinds{
    member("NONE", ContainerKind::NONE), member("LIST", ContainerKind::LIST),
    member("SET", ContainerKind::SET),   member("TUPLE", ContainerKind::TUPLE),
    member("DICT", ContainerKind::DICT),
};

constexpr std::array kFieldFlags{
    member("REQUIRED", FieldFlags::REQUIRED),       member("ALLOW_NULL", FieldFlags::ALLOW_NULL),
    member("HAS_DEFAULT", FieldFlags::HAS_DEFAULT), member("READ_ONLY", FieldFlags::READ_ONLY),
    member("TRIM", FieldFlags::TRIM),               member("ALLOW_BLANK", FieldFlags::ALLOW_BLANK),
};

constexpr std::array kColumnFlags{
    member("FK_WRAP", ColumnFlags::FK_WRAP),
    member("NULLABLE", ColumnFlags::NULLABLE),
};

template <size_t N>
void add_group(nb::module_ &m, const char *name, const char *doc,
               const std::array<Member, N> &members) {
    nb::module_ group = m.def_submodule(name, doc);
    for (const Member &mb : members)
        group.attr(mb.name) = nb::int_(mb.value);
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

    m.def("noop", []() {}, "Do nothing. Used to measure the Python<->native call cost.");
    register_uuid(m);
    register_convert(m);

    add_group(m, "TypeCode", "Type codes shared by both plans.", kTypeCodes);
    add_group(m, "ContainerKind", "Container shapes for FieldPlan fields.", kContainerKinds);
    add_group(m, "FieldFlags", "Per-field flag bits for FieldPlan.", kFieldFlags);

    register_field_plan(m);

    add_group(m, "ColumnFlags", "Per-column flag bits for RowPlan.", kColumnFlags);
    register_row_plan(m);

    if (!signatures::expose(m.ptr()))
        throw nb::python_error();
}

extern "C" NB_EXPORT PyObject *PyInit__plancore() {
    static ts::MainInterpreterModule module_def("_plancore", PyInit__plancore_main);
    return module_def.init();
}
