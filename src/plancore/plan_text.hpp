// Names of codes, containers and plan members as repr() and add()'s
// warnings show them (plan_repr.cpp).
#pragma once

#include "plancore.hpp"

#include <string>

namespace ts {

// The constant's name; null for a value that no constant names.
const char *type_code_name(uint8_t code) noexcept;
const char *container_name(uint8_t kind) noexcept;

// A name bare when it is an ASCII identifier, as str's repr otherwise (also
// for a subclass, whose own __repr__ is not asked), its type when not text.
// False with an exception pending; std::string may throw bad_alloc.
bool append_name(std::string &out, PyObject *name);

}  // namespace ts
