// Coercion of one present, non-None payload value by the field's type code
// (coerce.cpp), for the validation core (field_plan.cpp).
#pragma once

#include "field_plan.hpp"

namespace ts {

// Coefficient digit count and exponent of a Decimal made from text, read
// from the text itself when it is a plain ASCII literal (sign, digits, one
// point, exponent); known stays false otherwise and as_tuple() decides.
struct DecimalShape {
    bool known = false;
    int64_t digits = 0;
    int64_t exponent = 0;
};

// On Ok *out holds a new reference. The top-level rule serves a field's own
// value, the element rule a container's members.
CheckResult coerce_value(PyObject *value, const CompiledField &f, PyObject **out) noexcept;
CheckResult coerce_element(PyObject *value, const CompiledField &f, PyObject **out) noexcept;

// The DECIMAL top-level rule; fills *shape, when given, for the digit limits.
CheckResult coerce_decimal(PyObject *value, PyObject **out, DecimalShape *shape) noexcept;

}  // namespace ts
