// repr() of the two plans: one line per field or column, from what the
// records hold. No default value is shown (it may be a secret), and nothing
// that a name or value's own __repr__ would say: they are user objects.
#include "field_plan.hpp"
#include "plan_text.hpp"
#include "row_plan.hpp"

#include <new>
#include <string>
#include <string_view>

namespace ts {

// Each entry of the code list becomes one case that returns its own name as a string literal, so
// callers may keep the pointer and never free it. Both lookups below share the macro.
#define TS_CASE(name, value)                                                                       \
    case value:                                                                                    \
        return #name;
// Null is the answer for a number outside the list. The checks in plan_checks.cpp rely on that to
// call a column's code unknown, so a default text must not be returned here.
const char *type_code_name(uint8_t code) noexcept {
    switch (code) {
        TS_TYPE_CODES(TS_CASE)
    default:
        return nullptr;
    }
}

// As with the codes, null marks an unknown kind; vet_field_text() tests for it before it looks at
// the rules.
const char *container_name(uint8_t kind) noexcept {
    switch (kind) {
        TS_CONTAINER_KINDS(TS_CASE)
    default:
        return nullptr;
    }
}
#undef TS_CASE

namespace {

struct Bit {
    const char *name;
    uint8_t value;
};
#define TS_BIT(name, value) Bit{#name, value},
constexpr Bit kFieldFlags[] = {TS_FIELD_FLAGS(TS_BIT)};
constexpr Bit kColumnFlags[] = {TS_COLUMN_FLAGS(TS_BIT)};
#undef TS_BIT

// A known code appears by name alone, an unknown 200 as "code 200".
void append_code(std::string &out, uint8_t code) {
    if (const char *name = type_code_name(code)) {
        out += name;
    } else {
        out += "code ";
        out += std::to_string(code);
    }
}

// ", A|B" for the named bits set, then any other bits in hex: ", A|0x40".
template <size_t N>
void append_flags(std::string &out, uint8_t flags, const Bit (&bits)[N]) {
    // Without flags not even the separator is written.
    if (flags == 0)
        return;
    // The separator is a comma until the first name is out, then a bar. If no named bit is set,
    // the hex rest therefore still starts with the comma.
    const char *sep = ", ";
    for (const Bit &b : bits) {
        if (flags & b.value) {
            out += sep;
            out += b.name;
            sep = "|";
            // Taking out each named bit leaves only the bits that the table has no name for.
            flags = static_cast<uint8_t>(flags & ~b.value);
        }
    }
    if (flags != 0) {
        constexpr char kHex[] = "0123456789abcdef";
        out += sep;
        out += "0x";
        // Two digits cover the whole byte: 0x4a gives 4 from the shift and 10, the letter a, from
        // the mask.
        out += kHex[flags >> 4];
        out += kHex[flags & 0xF];
    }
}

void append_type(std::string &out, PyObject *obj) {
    out += '<';
    out += Py_TYPE(obj)->tp_name;
    out += '>';
}

bool is_ascii_identifier(std::string_view s) noexcept {
    if (s.empty() || (s[0] >= '0' && s[0] <= '9'))
        return false;
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    }
    return true;
}

}  // namespace

// A plain identifier loses its quotes, so 'user_id' reads user_id, while 'a b' and the empty name
// keep them. An object that is not a str is shown as its type. False means an exception is
// pending.
bool append_name(std::string &out, PyObject *name) {
    if (!PyUnicode_Check(name)) {
        append_type(out, name);
        return true;
    }
    // str's own repr is called directly, so a subclass's __repr__ does not run.
    Ref text(PyUnicode_Type.tp_repr(name));
    Py_ssize_t size = 0;
    const char *utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (!utf8)
        return false;
    // Both views point into the buffer owned by text and must not outlive it; appending to out
    // copies the bytes.
    std::string_view quoted(utf8, static_cast<size_t>(size));
    // A str's repr has at least its two quotes, so the subtraction cannot wrap. Escapes contain a
    // backslash and fail the identifier test.
    std::string_view inner = quoted.substr(1, quoted.size() - 2);
    out += quoted.front() == '\'' && is_ascii_identifier(inner) ? inner : quoted;
    return true;
}

namespace {

// repr() of an exact int, float or Decimal; null for anything else, and for
// an int too long for text, with no exception pending. A Decimal's repr may
// be Python code (the pure-Python decimal module).
PyObject *number_text(PyObject *value) noexcept {
    // Exact types only: a subclass could bring its own __repr__.
    PyTypeObject *type = Py_TYPE(value);
    if (type != &PyLong_Type && type != &PyFloat_Type &&
        reinterpret_cast<PyObject *>(type) != cached_objects().decimal_type)
        return nullptr;
    PyObject *text = PyObject_Repr(value);
    // Python refuses to print an int with too many digits by raising ValueError. Any other
    // exception stays pending, and append_fields() stops on it.
    if (!text && PyErr_ExceptionMatches(PyExc_ValueError))
        PyErr_Clear();
    return text;
}

void append_rule(std::string &out, const char *name, PyObject *text_or_null, PyObject *value) {
    out += ", ";
    out += name;
    out += '=';
    Py_ssize_t size = 0;
    const char *utf8 = text_or_null ? PyUnicode_AsUTF8AndSize(text_or_null, &size) : nullptr;
    if (utf8) {
        out.append(utf8, static_cast<size_t>(size));
    } else {
        PyErr_Clear();  // a number's text is ASCII; only null gets here
        append_type(out, value);
    }
}

void append_limit(std::string &out, const char *name, int64_t limit) {
    // Negative means not set; 0 is a real limit and is printed.
    if (limit < 0)
        return;
    out += ", ";
    out += name;
    out += '=';
    out += std::to_string(limit);
}

void append_count(std::string &out, size_t n, const char *one, const char *many) {
    out += std::to_string(n);
    out += n == 1 ? one : many;
}

// One field's line after the name; the number texts were made beforehand.
void append_field(std::string &out, const CompiledField &f, const Ref (&texts)[3]) {
    out += ": ";
    if (f.container != 0) {
        if (const char *kind = container_name(f.container)) {
            out += kind;
        } else {
            out += "container ";
            out += std::to_string(f.container);
        }
        out += " of ";
    }
    append_code(out, f.code);
    append_flags(out, f.flags, kFieldFlags);
    // The order here must match the values array in append_fields(), since texts is indexed by the
    // same k.
    const Ref *values[] = {&f.min_value, &f.max_value, &f.multiple_of};
    const char *names[] = {"min_value", "max_value", "multiple_of"};
    for (size_t k = 0; k < 3; ++k) {
        // The record decides, not the text: a bound without a text is still listed, by its type.
        if (*values[k])
            append_rule(out, names[k], texts[k].get(), values[k]->get());
    }
    append_limit(out, "min_length", f.min_length);
    append_limit(out, "max_length", f.max_length);
    append_limit(out, "min_items", f.min_items);
    append_limit(out, "max_items", f.max_items);
    append_limit(out, "max_digits", f.max_digits);
    append_limit(out, "decimal_places", f.decimal_places);
    append_limit(out, "max_keys", f.max_keys);
    if (f.choices) {
        out += ", choices";
        PyObject *c = f.choices.get();
        // The size is read only from an exact set or frozenset; other choices are listed without a
        // count.
        if (PyAnySet_CheckExact(c)) {
            out += " (";
            append_count(out, static_cast<size_t>(PySet_GET_SIZE(c)), " value)", " values)");
        }
    }
    if (f.enum_cls) {
        out += ", enum_cls=";
        if (PyType_Check(f.enum_cls.get()))
            out += reinterpret_cast<PyTypeObject *>(f.enum_cls.get())->tp_name;
        else
            append_type(out, f.enum_cls.get());
    }
    if (f.pattern)
        out += ", pattern";
    // Only the nested plan's size is shown, so the text does not descend into it.
    if (f.nested) {
        out += ", nested_plan (";
        append_count(out, f.nested->size(), " field)", " fields)");
    }
}

// Lines of the fields; false with an exception pending.
bool append_fields(std::string &out, const FieldPlan &plan) {
    // The size is read again on each round because a number's repr may have changed the plan.
    for (size_t i = 0; i < plan.size(); ++i) {
        Ref texts[3];
        {
            // Held: making a text may run Python code that changes the plan.
            const CompiledField &f = plan.records()[i];
            // Once the first text is being made, f may refer to a record that is gone, so the loop
            // below uses only these references.
            Ref values[] = {Ref::borrow(f.min_value.get()), Ref::borrow(f.max_value.get()),
                            Ref::borrow(f.multiple_of.get())};
            for (size_t k = 0; k < 3; ++k) {
                if (values[k] && !(texts[k] = Ref(number_text(values[k].get()))) &&
                    PyErr_Occurred())
                    return false;
            }
        }
        // The record may have been removed meanwhile; the lines written so far are kept.
        if (i >= plan.size())
            break;
        const CompiledField &f = plan.records()[i];  // read again after that code
        out += "\n  ";
        if (!append_name(out, f.name.get()))
            return false;
        append_field(out, f, texts);
    }
    return true;
}

bool append_columns(std::string &out, const RowPlan &plan) {
    for (const CompiledColumn &col : plan.records()) {
        out += "\n  ";
        if (!append_name(out, col.key.get()))
            return false;
        PyObject *key = col.key.get(), *attr = col.attr.get();
        // Identity settles the common case, and two strs are compared by text without calling a
        // subclass's __eq__. Equal names print once, others as "key -> attr".
        bool same = key == attr || (PyUnicode_Check(key) && PyUnicode_Check(attr) &&
                                    PyUnicode_Compare(key, attr) == 0);
        if (!same) {
            out += " -> ";
            if (!append_name(out, attr))
                return false;
        }
        out += ": ";
        append_code(out, col.code);
        append_flags(out, col.flags, kColumnFlags);
    }
    return true;
}

PyObject *finish(std::string &out) noexcept {
    out += '>';
    // Bytes that are not valid UTF-8 are replaced instead of making the whole repr fail.
    return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "replace");
}

}  // namespace

// The text grows in a std::string, whose bad_alloc becomes MemoryError here.
[[gnu::noinline]] PyObject *describe(const FieldPlan &plan) noexcept {
    try {
        std::string out = "<FieldPlan: ";
        append_count(out, plan.size(), " field", " fields");
        return append_fields(out, plan) ? finish(out) : nullptr;
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
}

[[gnu::noinline]] PyObject *describe(const RowPlan &plan) noexcept {
    try {
        std::string out = "<RowPlan";
        // Without a model name the text goes straight on to the column count, as in "<RowPlan: 2
        // columns".
        if (PyObject *model = plan.model_name()) {
            out += " for ";
            if (!append_name(out, model))
                return nullptr;
        }
        out += ": ";
        append_count(out, plan.size(), " column", " columns");
        return append_columns(out, plan) ? finish(out) : nullptr;
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
}

}  // namespace ts
