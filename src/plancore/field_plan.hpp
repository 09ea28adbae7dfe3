// Field-plan records and the native plan class, shared by the validation
// core (field_plan.cpp), the rules by type code (rules.cpp) and the JSON
// body's walk (json_payload.cpp) only.
#pragma once

#include "decline.hpp"
#include "name_table.hpp"
#include "plan.hpp"

#include <array>
#include <vector>

struct yyjson_val;

namespace ts {

// Outcome of every validation step: Ok comes with a new reference, Fallback
// with no exception pending, Error with a Python exception pending.
enum class CheckResult : uint8_t { Ok, Fallback, Error };

// What a payload holds for a field: nothing, null, another value, or a
// lookup that raised (the exception pending).
enum class Presence : uint8_t { Missing, Null, Value, Error };

class FieldPlan;

// A decline noted for the running execute (its Trace), from the place that
// declines; null traces (no execute running) note nothing. Both return
// Fallback. The second also takes the pending exception, kept for explain()
// or cleared, when it is one to discard (errors.hpp); any other stays pending
// and it returns Error.
[[gnu::noinline]] CheckResult decline(Reason r) noexcept;
[[gnu::noinline]] CheckResult decline_raised(Reason r) noexcept;
// The place of a decline, noted on its way out, innermost first: a dict
// key, a list index, a plan's field (its index is what stats() counts by).
[[gnu::noinline]] void decline_at(PyObject *key) noexcept;
[[gnu::noinline]] void decline_at_index(Py_ssize_t i) noexcept;
[[gnu::noinline]] void decline_in_field(uint32_t index, PyObject *name) noexcept;

/*=== add()'s parameters ===*/

// X(name, kind, stub type, default) for each parameter of FieldPlan.add, in
// order: the binding, its signature text and the record's members all come
// from this list. The kind says how the argument is taken and kept.
#define TS_ADD_PARAMS(X)                                                                           \
    X(name, Object, "str", REQUIRED)                                                               \
    X(code, Byte, "int", REQUIRED)                                                                 \
    X(container, Byte, "int", REQUIRED)                                                            \
    X(flags, Byte, "int", REQUIRED)                                                                \
    X(default_value, Value, "typing.Any", REQUIRED)                                                \
    X(min_value, Optional, "int | float | decimal.Decimal | None", REQUIRED)                       \
    X(max_value, Optional, "int | float | decimal.Decimal | None", REQUIRED)                       \
    X(min_length, Bound, "int", REQUIRED)                                                          \
    X(max_length, Bound, "int", REQUIRED)                                                          \
    X(multiple_of, Optional, "int | float | None", NONE)                                           \
    X(choices, Optional, "set[typing.Any] | frozenset[typing.Any] | None", NONE)                   \
    X(enum_cls, Optional, "type[enum.Enum] | None", NONE)                                          \
    X(enum_by_value, Optional, "dict[typing.Any, typing.Any] | None", NONE)                        \
    X(enum_by_name, Optional, "dict[str, typing.Any] | None", NONE)                                \
    X(min_items, Bound, "int", NO_BOUND)                                                           \
    X(max_items, Bound, "int", NO_BOUND)                                                           \
    X(max_digits, Bound, "int", NO_BOUND)                                                          \
    X(decimal_places, Bound, "int", NO_BOUND)                                                      \
    X(pattern, Optional, "re.Pattern[str] | None", NONE)                                           \
    X(nested_plan, Plan, "FieldPlan | None", NONE)                                                 \
    X(max_keys, Bound, "int", NO_BOUND)

// Each parameter's bit, for the per-code tables of the rules that a code
// applies or needs (rules.cpp).
enum class Param : uint8_t {
#define TS_PARAM_ID(name, kind, stub, dflt) name,
    TS_ADD_PARAMS(TS_PARAM_ID)
#undef TS_PARAM_ID
};
using ParamSet = uint32_t;
constexpr ParamSet bit(Param p) noexcept { return ParamSet{1} << static_cast<unsigned>(p); }
template <class... P>
constexpr ParamSet params(P... p) noexcept {
    return (ParamSet{0} | ... | bit(p));
}

// How each kind of parameter is taken (arg, binding) and kept (member, store).
namespace param {

struct Required {
    static nb::arg binding(const char *name) { return nb::arg(name); }
};
struct NoneAllowed {
    static nb::arg binding(const char *name) { return nb::arg(name).none(); }
};

// Any object but None, kept.
struct Object : Required {
    using arg = nb::handle;
    using member = Ref;
    static void store(Ref &m, nb::handle h) noexcept { m = Ref::borrow(h.ptr()); }
};

// Any object, None too, kept.
struct Value : NoneAllowed {
    using arg = nb::handle;
    using member = Ref;
    static void store(Ref &m, nb::handle h) noexcept { Object::store(m, h); }
};

// None leaves the member absent.
struct Optional : Value {
    static void store(Ref &m, nb::handle h) noexcept {
        m = h.is_none() ? Ref() : Ref::borrow(h.ptr());
    }
};

// A signed 32-bit integer, of which the low byte is kept.
struct Byte : Required {
    using arg = int32_t;
    using member = uint8_t;
    static void store(uint8_t &m, int32_t v) noexcept { m = low_byte(v); }
};

// A signed 64-bit integer; negative means no bound.
struct Bound : Required {
    using arg = int64_t;
    using member = int64_t;
    static void store(int64_t &m, int64_t v) noexcept { m = v; }
};

// A FieldPlan or None; the record also keeps the native plan (nested).
struct Plan : NoneAllowed {
    using arg = FieldPlan *;
    using member = Ref;
    static void store(Ref &m, FieldPlan *p) noexcept;  // field_plan.cpp
};

}  // namespace param

// One compiled field: a member per add() parameter, then what add() derives.
// Object members are strong references held until the plan dies; a null
// member is absent.
struct CompiledField {
#define TS_MEMBER(name, kind, stub, dflt) param::kind::member name{};
    TS_ADD_PARAMS(TS_MEMBER)
#undef TS_MEMBER
    FieldPlan *nested = nullptr;  // nested_plan's, kept alive by it
    // Index of the first field with an equal name; kept only while some name
    // is not an exact str.
    uint32_t slot = 0;

    TypeCode type() const noexcept { return static_cast<TypeCode>(code); }
    ContainerKind kind() const noexcept { return static_cast<ContainerKind>(container); }

    // What the collector visits and clear_plan() drops (plan.hpp): every
    // member that holds a reference.
#define TS_REF_Object(name) &CompiledField::name,
#define TS_REF_Value TS_REF_Object
#define TS_REF_Optional TS_REF_Object
#define TS_REF_Plan TS_REF_Object
#define TS_REF_Byte(name)
#define TS_REF_Bound(name)
#define TS_REF(name, kind, stub, dflt) TS_REF_##kind(name)
    static constexpr std::array kRefs{TS_ADD_PARAMS(TS_REF)};
#undef TS_REF
#undef TS_REF_Object
#undef TS_REF_Value
#undef TS_REF_Optional
#undef TS_REF_Plan
#undef TS_REF_Byte
#undef TS_REF_Bound
};

struct ValidationState;
class DocumentFields;

// A field's name as document keys are matched against it: the name (borrowed
// from its record, which keeps it), its UTF-8 text, and the first field
// with the same name.
struct NameText {
    PyObject *name;
    const char *text;
    size_t length;
    uint32_t slot;
    bool shared;  // another field has the same name
};

class FieldPlan {
public:
    FieldPlan() = default;
    FieldPlan(const FieldPlan &) = delete;
    FieldPlan &operator=(const FieldPlan &) = delete;
    ~FieldPlan() { clear(); }

    // Validates one payload; on Ok *out holds the new result dict. execute()
    // is the entry from Python, validate() the one from an enclosing plan.
    CheckResult execute(PyObject *payload, PyObject **out) noexcept;
    CheckResult validate(PyObject *payload, PyObject **out) noexcept;
    // execute(loads(data)) for any input of loads, with Python objects made
    // only of the members the fields read (json_payload.cpp).
    CheckResult execute_json(PyObject *data, PyObject **out) noexcept;
    // validate() of the payload that loads would make of `obj`, from the
    // document itself.
    CheckResult validate_document(yyjson_val *obj, PyObject **out) noexcept;
    // The same walk as execute(), which trace records the decline of; not
    // counted in the stats.
    CheckResult explain(PyObject *payload, PyObject **out, Trace &trace) noexcept;
    // explain() of what loads(data) returns; raises what loads raises.
    CheckResult explain_json(PyObject *data, PyObject **out, Trace &trace) noexcept;

    // {"executes": n, "answers": n, "declines": [{"path": [...], "reason":
    // text, "count": n}, ...]}; null with an exception pending.
    PyObject *stats() const noexcept;
    void reset_stats() noexcept;

    // False with RuntimeError pending while a validation of this plan runs:
    // the loop walks the records in place.
    bool append(CompiledField &&field) noexcept;

    size_t size() const noexcept { return fields_.size(); }
    bool executing() const noexcept { return executing_ != 0; }
    const std::vector<CompiledField> &records() const noexcept { return fields_; }

    // Drops every record (cycle collection: a plan may reach itself through
    // nested_plan).
    void clear() noexcept {
        json_names_.clear();
        json_table_.clear();
        clear_plan(*this, fields_, result_keys_);
    }

private:
    template <class Run>
    CheckResult enter(Trace &trace, Run &&walk) noexcept;
    template <class Run>
    CheckResult counted(Run &&walk) noexcept;
    CheckResult execute_document(yyjson_val *root, PyObject **out) noexcept;
    // An execute_json that raised before any field was walked (a body that
    // loads refuses): counted as an execute that raised.
    CheckResult raised_unwalked() noexcept {
        ++executes_;
        return CheckResult::Error;
    }
    CheckResult run(PyObject *payload, PyObject **out, ValidationState &state,
                    bool nested) noexcept;
    CheckResult run_document(yyjson_val *obj, PyObject **out, ValidationState &state,
                             bool nested) noexcept;
    template <class Fields>
    CheckResult run_fields(Fields &payload, PyObject **out, ValidationState &state,
                           bool nested) noexcept;
    bool assign_slots(CompiledField &field) noexcept;
    CheckResult build_result(std::vector<PyObject *> &values, size_t base, PyObject **out,
                             std::vector<PyObject *> *hidden) const noexcept;
    bool holds_slots(PyObject *result, PyObject *const *values) const noexcept;
    // What a new dict's first table holds on every supported interpreter (two
    // thirds of its 8 slots).
    static constexpr size_t kFreshFields = 5;

    std::vector<CompiledField> fields_;
    // The result's keys: names in field order.
    KeyTemplate result_keys_;
    // Every name an exact str: filling a result runs no Python code.
    bool plain_names_ = true;
    bool slots_known_ = true;
    uint32_t executing_ = 0;
    // For execute_json: each record's NameText while all names are exact
    // str with UTF-8 text, in step with the records (json_payload.cpp).
    friend class DocumentFields;
    std::vector<NameText> json_names_;
    bool json_names_usable_ = false;
    // Their texts, each to the first record of that name; empty unless
    // usable.
    NameTable json_table_;
    // Counted by execute() only.
    uint64_t executes_ = 0;
    uint64_t answers_ = 0;
    DeclineCounts declines_;

public:
    // What the collector visits and clear_plan() drops besides the records':
    // nothing, every reference that Python code hands over is in a record.
    static constexpr std::array<Ref FieldPlan::*, 0> kRefs{};
};

// add()'s checks of a record before it is stored (plan_checks.cpp): a
// TypeError for a companion that its code needs and lacks, a PlanWarning for
// each rule never applied and each setting that declines every value; the
// raw integers tell what their low byte dropped. False with an exception
// pending.
bool vet_field(const CompiledField &f, int32_t code, int32_t container, int32_t flags) noexcept;

// repr(): a new str with one line per field, or null with an exception
// pending (plan_repr.cpp).
PyObject *describe(const FieldPlan &plan) noexcept;

}  // namespace ts
