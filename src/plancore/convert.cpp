// Conversion of one value by type code: the strict converter behind
// `convert`, and the lenient row converter that RowPlan calls per column.
#include "../common/errors.hpp"
#include "iso_time.hpp"
#include "plancore.hpp"

namespace ts {

namespace {

constexpr uint8_t code_of(TypeCode c) noexcept { return static_cast<uint8_t>(c); }

[[gnu::noinline]] PyObject *unsupported_code() noexcept {
    PyErr_SetString(PyExc_SystemError, "tessaro._plancore: unsupported type code executed");
    return nullptr;
}

// The class of DATE, DATETIME or TIME.
PyObject *iso_type(uint8_t code) noexcept {
    const CachedObjects &c = cached_objects();
    switch (code) {
    case code_of(TypeCode::DATE):
        return c.date_type;
    case code_of(TypeCode::DATETIME):
        return c.datetime_type;
    default:
        return c.time_type;
    }
}

PyObject *truth(PyObject *v) noexcept {
    int t = PyObject_IsTrue(v);
    if (t < 0)
        return nullptr;
    return Py_NewRef(t ? Py_True : Py_False);
}

// For an exact str: -1 when not ASCII-only, 1 when empty or only ASCII
// whitespace (space, 9-13), else 0. Never raises.
int is_blank_ascii(PyObject *s) noexcept {
    if (!PyUnicode_IS_ASCII(s))
        return -1;
    const Py_UCS1 *p = PyUnicode_1BYTE_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!is_ascii_space(p[i]))
            return 0;
    }
    return 1;
}

// Blank text maps to None and non-ASCII text is left to Python; returns true
// with *out set (None, or null meaning not handled) when the text was decided.
bool settled_without_parsing(PyObject *s, PyObject **out) noexcept {
    int blank = is_blank_ascii(s);
    if (blank == 0)
        return false;
    *out = blank > 0 ? Py_NewRef(Py_None) : nullptr;
    return true;
}

/*=== Strict converter, per code ===*/

PyObject *strict_uuid(PyObject *v) noexcept {
    if (!PyUnicode_Check(v))
        return Py_NewRef(v);
    PyObject *built = build_uuid(v);
    if (built || PyErr_Occurred())
        return built;
    return PyObject_CallOneArg(cached_objects().uuid_type, v);
}

/*=== Row converter, per code ===*/

PyObject *row_iso(uint8_t code, PyObject *v) noexcept {
    if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject *>(iso_type(code))) ||
        !PyUnicode_CheckExact(v))
        return Py_NewRef(v);
    PyObject *out;
    if (settled_without_parsing(v, &out))
        return out;
    return parse_iso(static_cast<TypeCode>(code), v);
}

PyObject *row_decimal(PyObject *v) noexcept {
    PyObject *out;
    if (PyUnicode_CheckExact(v)) {
        if (settled_without_parsing(v, &out))
            return out;
        // str() of an exact str is the string itself.
        return PyObject_CallOneArg(cached_objects().decimal_type, v);
    }
    return decimal_of_text(v);
}

PyObject *row_uuid(PyObject *v) noexcept {
    const CachedObjects &c = cached_objects();
    if (Py_TYPE(v) == reinterpret_cast<PyTypeObject *>(c.uuid_type))
        return Py_NewRef(v);
    if (!PyUnicode_CheckExact(v))
        return nullptr;
    PyObject *out;
    if (settled_without_parsing(v, &out))
        return out;
    if (PyObject *built = build_uuid(v))
        return built;
    if (!discard_error())
        return nullptr;
    return PyObject_CallOneArg(c.uuid_type, v);
}

PyObject *row_json(PyObject *v) noexcept {
    if (!PyUnicode_Check(v) && !PyBytes_Check(v))
        return Py_NewRef(v);
    PyObject *doc = PyObject_CallOneArg(cached_objects().json_loads, v);
    if (doc)
        return doc;
    // Text that does not decode is kept as text; a failed allocation says
    // nothing of the text, so that value is not handled, and an exception not
    // to discard leaves with it pending.
    if (PyErr_ExceptionMatches(PyExc_MemoryError) || !discard_error())
        return nullptr;
    return Py_NewRef(v);
}

// Strict: new reference, or null with an exception pending; codes it cannot
// run raise SystemError.
PyObject *convert_value(uint8_t code, PyObject *v) noexcept {
    const CachedObjects &c = cached_objects();
    switch (code) {
    case code_of(TypeCode::PASSTHROUGH):
        return Py_NewRef(v);
    case code_of(TypeCode::STR):
        return PyUnicode_CheckExact(v) ? Py_NewRef(v) : PyObject_Str(v);
    case code_of(TypeCode::INT):
        return PyLong_CheckExact(v) ? Py_NewRef(v) : PyNumber_Long(v);
    case code_of(TypeCode::FLOAT):
        return PyFloat_CheckExact(v) ? Py_NewRef(v) : PyNumber_Float(v);
    case code_of(TypeCode::BOOL):
        return truth(v);
    case code_of(TypeCode::DATE):
    case code_of(TypeCode::DATETIME):
    case code_of(TypeCode::TIME):
        return PyUnicode_Check(v) ? parse_iso(static_cast<TypeCode>(code), v) : Py_NewRef(v);
    case code_of(TypeCode::DECIMAL):
        return PyObject_CallOneArg(c.decimal_type, v);
    case code_of(TypeCode::UUID):
        return strict_uuid(v);
    case code_of(TypeCode::JSON):
        return PyUnicode_Check(v) || PyBytes_Check(v) ? PyObject_CallOneArg(c.json_loads, v)
                                                      : Py_NewRef(v);
    case code_of(TypeCode::BYTES):
        return PyUnicode_Check(v) ? PyUnicode_AsUTF8String(v) : Py_NewRef(v);
    default:
        return unsupported_code();
    }
}

}  // namespace

PyObject *decimal_of_text(PyObject *v) noexcept {
    Ref text(PyObject_Str(v));
    if (!text)
        return nullptr;
    return PyObject_CallOneArg(cached_objects().decimal_type, text.get());
}

PyObject *convert_row_value(uint8_t code, PyObject *v) noexcept {
    switch (code) {
    case code_of(TypeCode::STR):
    case code_of(TypeCode::INT):
    case code_of(TypeCode::FLOAT):
    case code_of(TypeCode::BYTES):
        return Py_NewRef(v);
    case code_of(TypeCode::BOOL):
        return truth(v);
    case code_of(TypeCode::DATE):
    case code_of(TypeCode::DATETIME):
    case code_of(TypeCode::TIME):
        return row_iso(code, v);
    case code_of(TypeCode::DECIMAL):
        return row_decimal(v);
    case code_of(TypeCode::UUID):
        return row_uuid(v);
    case code_of(TypeCode::JSON):
        return row_json(v);
    default:
        return nullptr;
    }
}

// The case labels of convert_row_value() with a value of their own.
bool row_converts(uint8_t code) noexcept {
    switch (code) {
    case code_of(TypeCode::STR):
    case code_of(TypeCode::INT):
    case code_of(TypeCode::FLOAT):
    case code_of(TypeCode::BYTES):
    case code_of(TypeCode::BOOL):
    case code_of(TypeCode::DATE):
    case code_of(TypeCode::DATETIME):
    case code_of(TypeCode::TIME):
    case code_of(TypeCode::DECIMAL):
    case code_of(TypeCode::UUID):
    case code_of(TypeCode::JSON):
        return true;
    default:
        return false;
    }
}

/*=== Python binding ===*/

void register_convert(nb::module_ &m) {
    m.def(
        "convert",
        [](int32_t code, nb::handle raw) -> nb::object {
            PyObject *res = convert_value(low_byte(code), raw.ptr());
            if (!res)
                throw nb::python_error();
            return nb::steal(res);
        },
        nb::arg("code"), nb::arg("raw").none(),
        nb::sig("def convert(code: int, raw: typing.Any) -> typing.Any"),
        "Convert one value by TypeCode. Parity-test entry point.");
}

}  // namespace ts
