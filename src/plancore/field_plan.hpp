// Field-plan records and the native plan class, shared by the validation
// core (field_plan.cpp) and the coercion rules (coerce.cpp) only.
#pragma once

#include "plan.hpp"

#include <array>
#include <vector>

namespace ts {

// Outcome of every validation step: Ok comes with a new reference, Fallback
// with no exception pending, Error with a Python exception pending.
enum class CheckResult : uint8_t { Ok, Fallback, Error };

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
    // The rules for a present value either end the validation or run no
    // Python code, so the payload cannot change under them.
    bool quiet = false;
    // Index of the first field with an equal name; kept only while some name
    // is not an exact str.
    uint32_t slot = 0;

    TypeCode type() const noexcept { return static_cast<TypeCode>(code); }
    ContainerKind kind() const noexcept { return static_cast<ContainerKind>(container); }

    // What the collector visits and clear_plan() drops (plan.hpp).
    static constexpr std::array kRefs{
        &CompiledField::name,          &CompiledField::default_value, &CompiledField::min_value,
        &CompiledField::max_value,     &CompiledField::multiple_of,   &CompiledField::choices,
        &CompiledField::enum_cls,      &CompiledField::enum_by_value, &CompiledField::enum_by_name,
        &CompiledField::pattern,       &CompiledField::nested_plan};
};

class FieldPlan {
public:
    FieldPlan() = default;
    FieldPlan(const FieldPlan &) = delete;
    FieldPlan &operator=(const FieldPlan &) = delete;
    ~FieldPlan() { clear(); }

    // Validates one payload; on Ok *out holds the new result dict.
    CheckResult validate(PyObject *payload, PyObject **out) noexcept;

    // False with RuntimeError pending while a validation of this plan runs:
    // the loop walks the records in place.
    bool append(CompiledField &&field) noexcept;

    size_t size() const noexcept { return fields_.size(); }
    bool executing() const noexcept { return executing_ != 0; }
    const std::vector<CompiledField> &records() const noexcept { return fields_; }

    // Drops every record (cycle collection: a plan may reach itself through
    // nested_plan).
    void clear() noexcept { clear_plan(*this, fields_, result_keys_); }

private:
    bool assign_slots(CompiledField &field) noexcept;
    CheckResult build_result(std::vector<PyObject *> &values, size_t base,
                             PyObject **out) const noexcept;
    bool holds_slots(PyObject *result, PyObject *const *values) const noexcept;

    std::vector<CompiledField> fields_;
    // The result's keys: names in field order.
    KeyTemplate result_keys_;
    // Every name an exact str: filling a result runs no Python code.
    bool plain_names_ = true;
    bool slots_known_ = true;
    uint32_t executing_ = 0;

public:
    // What the collector visits and clear_plan() drops besides the records':
    // nothing, every reference that Python code hands over is in a record.
    static constexpr std::array<Ref FieldPlan::*, 0> kRefs{};
};

}  // namespace ts
