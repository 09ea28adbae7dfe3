// The constant groups of tessaro._plancore, spelled out once: the enums
// below, the submodules that module.cpp registers and the stub files that
// CMakeLists.txt expects (it reads the GROUP lines) all come from this list.
#pragma once

#include <cstdint>

// MEMBERS(X) calls X(NAME, value) for every member of one group.
#define TS_TYPE_CODES(X)                                                                           \
    X(PASSTHROUGH, 0)                                                                              \
    X(STR, 1)                                                                                      \
    X(INT, 2)                                                                                      \
    X(FLOAT, 3)                                                                                    \
    X(BOOL, 4)                                                                                     \
    X(DATE, 5)                                                                                     \
    X(DATETIME, 6)                                                                                 \
    X(TIME, 7)                                                                                     \
    X(DECIMAL, 8)                                                                                  \
    X(UUID, 9)                                                                                     \
    X(JSON, 10)                                                                                    \
    X(BYTES, 11)                                                                                   \
    X(DURATION, 14)                                                                                \
    X(CHOICE, 15)                                                                                  \
    X(ENUM, 17)                                                                                    \
    X(NESTED, 18)                                                                                  \
    X(UNSUPPORTED, 255)
// Plain codes to be compared for equality, not bits to be combined: TUPLE is 3, which does not
// mean LIST and SET together.
#define TS_CONTAINER_KINDS(X)                                                                      \
    X(NONE, 0)                                                                                     \
    X(LIST, 1)                                                                                     \
    X(SET, 2)                                                                                      \
    X(TUPLE, 3)                                                                                    \
    X(DICT, 4)
// Each value is a single bit, so flags add up in one byte: REQUIRED with TRIM is 1 + 16 = 17. A
// new flag must be an unused power of two, and 128 is the last one that fits the uint8_t enum
// type.
#define TS_FIELD_FLAGS(X)                                                                          \
    X(REQUIRED, 1)                                                                                 \
    X(ALLOW_NULL, 2)                                                                               \
    X(HAS_DEFAULT, 4)                                                                              \
    X(READ_ONLY, 8)                                                                                \
    X(TRIM, 16)                                                                                    \
    X(ALLOW_BLANK, 32)                                                                             \
    X(DECIMAL_FROM_FLOAT, 64)
// These bits overlap with FieldFlags: 2 is NULLABLE here but ALLOW_NULL there. A flag byte
// therefore has meaning only together with the plan it belongs to.
#define TS_COLUMN_FLAGS(X)                                                                         \
    X(FK_WRAP, 1)                                                                                  \
    X(NULLABLE, 2)

// GROUP(Name, docstring, MEMBERS) for every group, one a line.
#define TS_CONSTANT_GROUPS(GROUP)                                                                  \
    GROUP(TypeCode, "Type codes shared by both plans.", TS_TYPE_CODES)                             \
    GROUP(ContainerKind, "Container shapes for FieldPlan fields.", TS_CONTAINER_KINDS)             \
    GROUP(FieldFlags, "Per-field flag bits for FieldPlan.", TS_FIELD_FLAGS)                        \
    GROUP(ColumnFlags, "Per-column flag bits for RowPlan.", TS_COLUMN_FLAGS)

namespace ts {

// The trailing comma after the last member is legal in an enumerator list, so the member lists
// need no special last entry.
#define TS_ENUMERATOR(name, value) name = value,
// Every value must fit 0 to 255 or the enum does not compile; UNSUPPORTED already sits at the top.
// The enums are scoped and define no | operator, so combined flags travel as a plain uint8_t, as
// in coerce_str. The docstring argument is accepted but not used here.
#define TS_ENUM(Group, doc, MEMBERS) enum class Group : uint8_t { MEMBERS(TS_ENUMERATOR) };
// Expands to one enum per group. MEMBERS arrives as the name of a list macro and is then called
// with TS_ENUMERATOR, so ContainerKind becomes { NONE = 0, LIST = 1, SET = 2, TUPLE = 3, DICT = 4,
// }. The two helpers are undefined afterwards, while the lists stay defined for files that include
// this header and expand them differently.
TS_CONSTANT_GROUPS(TS_ENUM)
#undef TS_ENUM
#undef TS_ENUMERATOR

}  // namespace ts
