// DATE, DATETIME and TIME from text: the ISO forms that every supported
// interpreter's fromisoformat reads alike are read here, everything else by
// fromisoformat itself.
#pragma once

#include "plancore.hpp"

namespace ts {

// Takes the datetime module's C interface; false with an exception pending.
bool init_iso_time() noexcept;

// What the code's class's fromisoformat(text) returns: a new reference, or
// null with its exception pending. code is DATE, DATETIME or TIME.
PyObject *parse_iso(TypeCode code, PyObject *text) noexcept;

}  // namespace ts
