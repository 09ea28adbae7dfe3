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

}  // namespace ts
