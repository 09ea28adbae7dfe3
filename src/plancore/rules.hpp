// The rules of each type code for one present, non-None payload value
// (rules.cpp), for the validation core (field_plan.cpp).
#pragma once

#include "field_plan.hpp"

namespace ts {

// n lies outside the bounds lo..hi, each absent when negative.
inline bool outside(int64_t n, int64_t lo, int64_t hi) noexcept {
    return (lo >= 0 && n < lo) || (hi >= 0 && n > hi);
}

// A field's own value (container NONE): the code's coercion, then its
// constraints. On Ok *out holds a new reference.
CheckResult validate_value(PyObject *value, const CompiledField &f, PyObject **out) noexcept;

// A container's member: the code's element coercion, with no constraints.
CheckResult validate_element(PyObject *value, const CompiledField &f, PyObject **out) noexcept;

// A present, non-None payload value by its field: the code's rule, or a
// container whose members follow it; containers built go to `hidden`
// (field_plan.cpp).
CheckResult validate_present(PyObject *value, const CompiledField &f, PyObject **out,
                             std::vector<PyObject *> &hidden) noexcept;

// A sequence field's container from its validated members, a list that
// nothing else holds (stolen); then, given Ok, the field's item bounds.
CheckResult finish_sequence(PyObject *members, const CompiledField &f, PyObject **out,
                            std::vector<PyObject *> &hidden) noexcept;
CheckResult checked_items(CheckResult r, const CompiledField &f, PyObject **out) noexcept;

// What a code's rule does, from its entry in the per-code table: whether
// it takes a field's own value and a member at all, and which add()
// parameters and flags it applies or needs. An unknown code takes nothing.
struct CodeTable {
    bool known = false;
    bool takes_value = false;
    bool takes_element = false;
    ParamSet applies = 0;
    ParamSet element_applies = 0;
    ParamSet needs = 0;
    uint8_t flags = 0;
};

CodeTable code_table(uint8_t code) noexcept;

}  // namespace ts
