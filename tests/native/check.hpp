// The drivers' one check: a failed condition prints its line and counts;
// main() exits non-zero when any did.
#pragma once

#include <cstdio>

inline int failures = 0;

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::printf("line %d: %s\n", __LINE__, #cond);                                         \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)
