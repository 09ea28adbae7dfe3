// What add() and set_model() refuse, and the PlanWarning they give for a
// setting that a plan stores and never applies, or with which it declines
// every value. Read from the per-code tables of the rules (rules.cpp) and the
// row converter (convert.cpp), so that the warnings follow what they do.
#include "plan_text.hpp"
#include "row_plan.hpp"
#include "rules.hpp"

#include <cmath>
#include <iterator>
#include <new>
#include <string>
#include <vector>

namespace ts {

namespace {

#define TS_PARAM_NAME(name, kind, stub, dflt) #name,
constexpr const char *kParamNames[] = {TS_ADD_PARAMS(TS_PARAM_NAME)};
#undef TS_PARAM_NAME
constexpr size_t kParamCount = std::size(kParamNames);

// The parameters given a rule: an object that is not None, a limit that is
// not negative.
ParamSet given(const CompiledField &f) noexcept {
    ParamSet s = 0;
#define TS_GIVEN_Object(name)
#define TS_GIVEN_Value(name)
#define TS_GIVEN_Byte(name)
#define TS_GIVEN_Optional(name)                                                                    \
    if (f.name)                                                                                    \
        s |= bit(Param::name);
#define TS_GIVEN_Plan TS_GIVEN_Optional
#define TS_GIVEN_Bound(name)                                                                       \
    if (f.name >= 0)                                                                               \
        s |= bit(Param::name);
#define TS_GIVEN(name, kind, stub, dflt) TS_GIVEN_##kind(name)
    TS_ADD_PARAMS(TS_GIVEN)
#undef TS_GIVEN
#undef TS_GIVEN_Bound
#undef TS_GIVEN_Plan
#undef TS_GIVEN_Optional
#undef TS_GIVEN_Byte
#undef TS_GIVEN_Value
#undef TS_GIVEN_Object
    return s;
}

// "code ENUM", "code 12".
std::string code_text(uint8_t code) {
    const char *name = type_code_name(code);
    return std::string("code ") + (name ? name : std::to_string(code));
}

// Warnings of one record, each prefixed with what the record is.
class Notes {
public:
    explicit Notes(std::string prefix) : prefix_(std::move(prefix)) {}
    void add(const std::string &text) { notes_.push_back(prefix_ + text); }

    // The warnings in order; false with an exception pending (a filter that
    // turns them into errors).
    bool warn() const {
        for (const std::string &n : notes_) {
            if (PyErr_WarnEx(cached_objects().plan_warning, n.c_str(), 1) < 0)
                return false;
        }
        return true;
    }
    const std::string &prefix() const noexcept { return prefix_; }

private:
    std::string prefix_;
    std::vector<std::string> notes_;
};

// A number stored from a wider integer keeps its low 8 bits.
void note_narrowed(Notes &notes, const char *what, int32_t raw) {
    if (raw != static_cast<int32_t>(low_byte(raw)))
        notes.add(std::string(what) + " " + std::to_string(raw) + " is kept as " +
                  std::to_string(low_byte(raw)) + " (its low 8 bits)");
}

bool is_plain_number(PyObject *v) noexcept {
    PyTypeObject *t = Py_TYPE(v);
    return t == &PyLong_Type || t == &PyFloat_Type ||
           reinterpret_cast<PyObject *>(t) == cached_objects().decimal_type;
}

// min_value above max_value, told only for numbers whose comparison runs no
// Python code.
bool bounds_cross(const CompiledField &f) noexcept {
    if (!f.min_value || !f.max_value || !is_plain_number(f.min_value.get()) ||
        !is_plain_number(f.max_value.get()))
        return false;
    int above = PyObject_RichCompareBool(f.min_value.get(), f.max_value.get(), Py_GT);
    if (above < 0)
        PyErr_Clear();
    return above > 0;
}

bool is_zero(PyObject *v) noexcept {
    if (PyLong_CheckExact(v))
        return PyObject_Not(v) == 1;
    return PyFloat_CheckExact(v) && PyFloat_AS_DOUBLE(v) == 0.0;
}

// Exactly a kind that no int, float or Decimal orders against or divides
// by: the comparison and the remainder raise TypeError whatever the value.
bool is_never_numeric(PyObject *v) noexcept {
    PyTypeObject *t = Py_TYPE(v);
    for (PyTypeObject *k :
         {&PyUnicode_Type, &PyBytes_Type, &PyByteArray_Type, &PyList_Type, &PyTuple_Type,
          &PyDict_Type, &PySet_Type, &PyFrozenSet_Type, &PyComplex_Type}) {
        if (t == k)
            return true;
    }
    const CachedObjects &c = cached_objects();
    for (PyObject *k : {c.date_type, c.datetime_type, c.time_type, c.timedelta_type, c.uuid_type}) {
        if (reinterpret_cast<PyObject *>(t) == k)
            return true;
    }
    return false;
}

bool is_float_nan(PyObject *v) noexcept {
    return PyFloat_CheckExact(v) && std::isnan(PyFloat_AS_DOUBLE(v));
}

// An exact Decimal NaN (quiet or signalling); -1 with an exception pending.
int is_decimal_nan(PyObject *v) noexcept {
    if (reinterpret_cast<PyObject *>(Py_TYPE(v)) != cached_objects().decimal_type)
        return 0;
    Ref nan(PyObject_CallMethod(v, "is_nan", nullptr));
    return nan ? PyObject_IsTrue(nan.get()) : -1;
}

// A bound that every value fails to compare with. A NaN answers false to
// every comparison with an int or float, and raises InvalidOperation (in
// the default context) when either side is a Decimal.
void note_bound(Notes &notes, const char *what, PyObject *bound, const CompiledField &f,
                const std::string &code) {
    if (is_never_numeric(bound)) {
        notes.add(std::string(what) + " is a " + Py_TYPE(bound)->tp_name + ", which a value of " +
                  code + " cannot be compared with: every value raises TypeError");
        return;
    }
    int decimal_nan = is_decimal_nan(bound);
    if (decimal_nan < 0)
        return;  // pending, reported by the caller
    if (!decimal_nan && !is_float_nan(bound))
        return;
    if (decimal_nan || f.type() == TypeCode::DECIMAL)
        notes.add(std::string(what) +
                  " is NaN: comparing a value with it raises decimal.InvalidOperation (with "
                  "that trap off, it is never applied)");
    else
        notes.add(std::string(what) + " is NaN: every comparison with it is false, so it is " +
                  "never applied");
}

// A compiled bytes pattern: a re.Pattern whose source is bytes.
bool is_bytes_pattern(PyObject *pattern) noexcept {
    const CachedObjects &c = cached_objects();
    if (reinterpret_cast<PyObject *>(Py_TYPE(pattern)) != c.re_pattern_type)
        return false;
    Ref text(PyObject_GetAttr(pattern, c.name_pattern));
    return text && PyBytes_Check(text.get());
}

void note_limits(Notes &notes, ParamSet applied, int64_t lo, int64_t hi, Param plo, Param phi) {
    if ((applied & bit(plo)) && (applied & bit(phi)) && lo >= 0 && hi >= 0 && lo > hi)
        notes.add(std::string(kParamNames[static_cast<unsigned>(plo)]) + " " + std::to_string(lo) +
                  " is above " + kParamNames[static_cast<unsigned>(phi)] + " " +
                  std::to_string(hi) + ": every value is declined");
}

struct CodeFlag {
    FieldFlags flag;
    const char *text;
};
constexpr CodeFlag kCodeFlags[] = {{FieldFlags::TRIM, "TRIM"},
                                   {FieldFlags::ALLOW_BLANK, "ALLOW_BLANK"},
                                   {FieldFlags::DECIMAL_FROM_FLOAT, "DECIMAL_FROM_FLOAT"}};

// The warnings of a record whose code and container are known.
void note_rules(Notes &notes, const CompiledField &f, const CodeTable &t) {
    const bool single = f.kind() == ContainerKind::NONE;
    const std::string code = code_text(f.code);
    const std::string shape = single ? "" : container_name(f.container);
    if (single ? !t.takes_value : !t.takes_element) {
        notes.add(single ? code + " declines every value"
                         : code + " declines every element of a " + shape + " field");
        return;
    }
    ParamSet items = 0;
    if (f.kind() == ContainerKind::DICT)
        items = bit(Param::max_keys);
    else if (!single)
        items = params(Param::min_items, Param::max_items);
    const ParamSet container_rules = params(Param::min_items, Param::max_items, Param::max_keys);
    const ParamSet applied = (single ? t.applies : t.element_applies) | items;
    const std::string value_place =
        single ? "a field of " + code : "the elements of a " + shape + " field";
    const ParamSet unused = given(f) & ~applied;
    for (size_t p = 0; p < kParamCount; ++p) {
        if (!(unused & bit(static_cast<Param>(p))))
            continue;
        std::string place = value_place;
        if (bit(static_cast<Param>(p)) & container_rules)
            place = single ? "a field without a container" : "a " + shape + " field";
        notes.add(std::string(kParamNames[p]) + " is never applied to " + place);
    }
    // The flags that only some codes' own values follow.
    const uint8_t applied_flags = single ? t.flags : 0;
    for (auto [flag, text] : kCodeFlags) {
        uint8_t b = static_cast<uint8_t>(flag);
        if ((f.flags & b) && !(applied_flags & b))
            notes.add(std::string(text) + " is never applied to " + value_place);
    }

    // Settings with which an applied rule declines every value.
    if ((applied & bit(Param::choices)) && f.choices) {
        if (!PyAnySet_Check(f.choices.get()))
            notes.add("choices is not a set or frozenset: every value is declined");
        else if (PySet_GET_SIZE(f.choices.get()) == 0)
            notes.add("choices is empty: every value is declined");
    }
    if ((applied & bit(Param::pattern)) && f.pattern) {
        if (PyUnicode_CheckExact(f.pattern.get()) || PyBytes_CheckExact(f.pattern.get()))
            notes.add(std::string("pattern is a ") + Py_TYPE(f.pattern.get())->tp_name +
                      ", not a compiled pattern: every value is declined");
        else if (is_bytes_pattern(f.pattern.get()))
            notes.add("pattern is a bytes pattern, which never matches a str: every value is "
                      "declined");
        else if (PyErr_Occurred())
            return;
    }
    note_limits(notes, applied, f.min_length, f.max_length, Param::min_length, Param::max_length);
    note_limits(notes, applied, f.min_items, f.max_items, Param::min_items, Param::max_items);
    if ((applied & bit(Param::min_value)) && (applied & bit(Param::max_value)) && bounds_cross(f))
        notes.add("min_value is above max_value: every value is declined");
    if ((applied & bit(Param::min_value)) && f.min_value)
        note_bound(notes, "min_value", f.min_value.get(), f, code);
    if ((applied & bit(Param::max_value)) && f.max_value && !PyErr_Occurred())
        note_bound(notes, "max_value", f.max_value.get(), f, code);
    if ((applied & bit(Param::multiple_of)) && f.multiple_of) {
        PyObject *divisor = f.multiple_of.get();
        if (is_zero(divisor))
            notes.add("multiple_of is 0: every value is declined");
        else if (is_float_nan(divisor))
            notes.add("multiple_of is NaN: every value is declined");
        else if (is_never_numeric(divisor))
            notes.add(std::string("multiple_of is a ") + Py_TYPE(divisor)->tp_name +
                      ", not a number: every value is declined");
    }
}

bool vet_field_text(const CompiledField &f, int32_t code, int32_t container, int32_t flags) {
    std::string who = "field ";
    if (!append_name(who, f.name.get()))
        return false;
    const CodeTable t = code_table(f.code);
    if (ParamSet missing = t.needs & ~given(f)) {
        std::string text = who + ": " + code_text(f.code) + " needs ";
        const char *sep = "";
        for (size_t p = 0; p < kParamCount; ++p) {
            if (missing & bit(static_cast<Param>(p))) {
                text += sep;
                text += kParamNames[p];
                sep = ", ";
            }
        }
        PyErr_SetString(PyExc_TypeError, text.c_str());
        return false;
    }
    Notes notes(who + ": ");
    note_narrowed(notes, "code", code);
    note_narrowed(notes, "container", container);
    note_narrowed(notes, "flags", flags);
    if (!t.known)
        notes.add(code_text(f.code) + " is unknown and declines every value");
    else if (!container_name(f.container))
        notes.add("container " + std::to_string(f.container) +
                  " is unknown and declines every value");
    else
        note_rules(notes, f, t);
    if (PyErr_Occurred())
        return false;
    return notes.warn();
}

bool vet_column_text(PyObject *key, uint8_t stored, int32_t code, int32_t flags) {
    std::string who = "column ";
    if (!append_name(who, key))
        return false;
    Notes notes(who + ": ");
    note_narrowed(notes, "code", code);
    note_narrowed(notes, "flags", flags);
    if (!type_code_name(stored))
        notes.add(code_text(stored) +
                  " is unknown: a row with a value in this column is handed back");
    else if (!row_converts(stored))
        notes.add(
            code_text(stored) +
            " is never converted by a RowPlan: a row with a value in this column is handed back");
    return notes.warn();
}

}  // namespace

// std::string's bad_alloc becomes MemoryError here.
[[gnu::noinline]] bool vet_field(const CompiledField &f, int32_t code, int32_t container,
                                 int32_t flags) noexcept {
    try {
        return vet_field_text(f, code, container, flags);
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return false;
    }
}

[[gnu::noinline]] bool vet_column(PyObject *key, int32_t code, int32_t flags) noexcept {
    try {
        return vet_column_text(key, low_byte(code), code, flags);
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return false;
    }
}

// Certain only for a class that keeps object's __new__: its instances are
// the class's own, and without a dict offset they have no attribute dict.
[[gnu::noinline]] bool vet_model(PyObject *cls, PyObject *model_new) noexcept {
    if (!PyType_Check(cls) || model_new != cached_objects().object_new ||
        reinterpret_cast<PyTypeObject *>(cls)->tp_dictoffset != 0)
        return true;
    try {
        std::string text =
            std::string("model_cls ") + reinterpret_cast<PyTypeObject *>(cls)->tp_name +
            ": its instances have no attribute dict, so execute raises AttributeError";
        return PyErr_WarnEx(cached_objects().plan_warning, text.c_str(), 1) == 0;
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return false;
    }
}

}  // namespace ts
