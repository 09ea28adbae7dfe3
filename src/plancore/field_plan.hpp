// Field-plan records and the native plan class, shared by the validation
// core (field_plan.cpp) and the coercion rules (coerce.cpp) only.
#pragma once

#include "plancore.hpp"

#include <type_traits>
#include <vector>

namespace ts {

class FieldPlan;

// One compiled field. Object members are strong references held until the
// plan dies; a null member is absent. Negative integer bounds mean no bound.
struct CompiledField {
    Ref name;
    Ref default_value;
    Ref min_value;
    Ref max_value;
    Ref multiple_of;
    Ref choices;
    Ref enum_cls;
    Ref enum_by_value;
    Ref enum_by_name;
    int64_t min_length = -1;
    int64_t max_length = -1;
    int64_t min_items = -1;
    int64_t max_items = -1;
    int64_t max_digits = -1;
    int64_t decimal_places = -1;
    Ref pattern;
    int64_t max_keys = -1;
    Ref nested_plan;
    FieldPlan *nested = nullptr;  // kept alive by nested_plan
    uint8_t code = 0;
    uint8_t container = 0;
    uint8_t flags = 0;
    // Index of the first field with an equal name; kept only while some name
    // is not an exact str.
    uint32_t slot = 0;

    TypeCode type() const noexcept { return static_cast<TypeCode>(code); }
    ContainerKind kind() const noexcept { return static_cast<ContainerKind>(container); }
};

static_assert(std::is_nothrow_move_constructible_v<CompiledField>,
              "records move without throwing when the sequence grows");

class FieldPlan {
public:
    FieldPlan() = default;
    FieldPlan(const FieldPlan &) = delete;
    FieldPlan &operator=(const FieldPlan &) = delete;

    // Validates one payload; on Ok *out holds the new result dict.
    CheckResult validate(PyObject *payload, PyObject **out) noexcept;

    // False with RuntimeError pending while a validation of this plan runs:
    // the loop walks the records in place.
    bool append(CompiledField &&field) noexcept;

    size_t size() const noexcept { return fields_.size(); }
    bool executing() const noexcept { return executing_ != 0; }
    const std::vector<CompiledField> &fields() const noexcept { return fields_; }

    // Drops every record (cycle collection of an unreachable plan).
    void clear() noexcept;

private:
    bool refuse_if_executing() const noexcept;
    bool extend_template(PyObject *name) noexcept;
    bool assign_slots(CompiledField &field) noexcept;
    CheckResult build_result(std::vector<PyObject *> &values, size_t base,
                             PyObject **out) const noexcept;
    bool holds_slots(PyObject *result, PyObject *const *values) const noexcept;

    std::vector<CompiledField> fields_;
    // {name: None} in field order while every name is a distinct exact str:
    // copying it gives the result dict its final size and key order at once.
    Ref template_;
    bool use_template_ = true;
    // Every name an exact str: filling a result runs no Python code.
    bool plain_names_ = true;
    bool slots_known_ = true;
    uint32_t executing_ = 0;
};

// Nested validation of one value through the record's native plan.
CheckResult validate_nested(PyObject *value, const CompiledField &f, PyObject **out) noexcept;

// Coefficient digit count and exponent of a Decimal made from text, read
// from the text itself when it is a plain ASCII literal (sign, digits, one
// point, exponent); known stays false otherwise and as_tuple() decides.
struct DecimalShape {
    bool known = false;
    int64_t digits = 0;
    int64_t exponent = 0;
};

// The DECIMAL top-level rule; fills *shape when the value came from text.
CheckResult coerce_decimal(PyObject *value, PyObject **out, DecimalShape *shape) noexcept;

// max_digits and decimal_places of a coerced Decimal; shape as filled by
// coerce_decimal().
CheckResult check_decimal_digits(PyObject *value, const CompiledField &f,
                                 const DecimalShape &shape) noexcept;

}  // namespace ts
