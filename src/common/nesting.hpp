// The native nesting bound of a thread, shared by both extension modules.
//
// Python code can start dumps passes (from a hook) and plan validations (from
// a pattern, a parser, a constructor) inside one another without end, and a
// plan may nest in itself; each such level holds native stack that the
// interpreter's recursion limit does not see. Every level of either module
// counts against one bound per thread, so that no mixture of them can
// overflow a 256 KiB thread stack, whatever the recursion limit.
//
// Stack one level holds, measured as the growth of the least thread stack
// that holds a chain of them, on CPython 3.11 / 3.13 (3.12 under the
// sanitizers: within 0.1 KiB of 3.13):
//                                     release         ASan+UBSan
//   dumps pass, hook object __call__  1.6 / 1.7 KiB   3.5 / 3.6 KiB
//   dumps pass, native hook (partial) 1.3 / 1.3 KiB   3.3 / 3.3 KiB
//   dumps pass, Python function hook  1.5 / 1.6 KiB   3.1 / 3.2 KiB
//   plan entered from its pattern     1.0 / 1.1 KiB   2.3 / 2.3 KiB
//   plan nested through a dict field  0.3 / 0.3 KiB   1.9 / 1.8 KiB
// plus about 10 KiB below the first level. A plan nested in a JSON body
// (execute_json) holds 0.6 KiB a level on 3.11, 0.7 through a list. A full
// budget of the costliest levels needed at most 96 KiB of thread stack in a
// release build and 172 KiB under the sanitizers; the rest of a 256 KiB
// stack is left for costlier glue between levels and for the caller's own
// native frames.
//
// 3.14 and 3.15 (Debian's builds, g++ 16) hold more per level; release
// 3.14 / 3.15, and 3.14 under the sanitizers (3.13 measured the same way:
// 1.8, 1.8, 1.7, 1.1 and 0.4 KiB):
//   dumps pass, hook object __call__  2.3 / 2.1 KiB   4.4 KiB
//   dumps pass, native hook (partial) 2.2 / 2.3 KiB   4.4 KiB
//   dumps pass, Python function hook  2.1 / 1.9 KiB   4.2 KiB
//   plan entered from its pattern     1.6 / 1.5 KiB   3.7 KiB
//   plan nested through a dict field  0.4 / 0.4 KiB   2.6 KiB
// 47 chained dumps passes needed 152 KiB on either in a release build and
// 252 KiB under the sanitizers. Past the end of a thread's stack, 3.14 and
// 3.15 raise RecursionError at the next call into Python themselves; only a
// level that calls no Python code (a nested plan) relies on the bound.
#pragma once

#include <Python.h>

namespace ts::nesting {

inline constexpr unsigned kMaxLevels = 48;

/*=== Sharing the count ===*/

// The two modules are separate shared libraries, each with its own copy of
// any variable: only _json defines the count (common/nesting.cpp, linked
// into _json alone) and hands out its address through a capsule, which
// _plancore takes once when it loads.
inline constexpr char kModule[] = "tessaro._json";
inline constexpr char kAttr[] = "_nesting";
inline constexpr char kCapsuleName[] = "tessaro._json._nesting";

struct Counter {
    unsigned *(*levels)() noexcept;  // the calling thread's count
};

/*=== _json's own count ===*/

// The calling thread's count; _plancore must use the capsule's instead.
extern constinit thread_local unsigned t_levels;

// The capsule for kAttr: a new reference, or null with an exception pending.
PyObject *new_counter_capsule() noexcept;

// Sets RecursionError; false.
[[gnu::noinline]] bool fail_levels() noexcept;

// Taken by native code before it runs Python code that may come back into
// either module (a hook, a callback, a nested pass): false with
// RecursionError pending when none is left; otherwise leave() follows once
// that code has returned.
inline bool enter() noexcept {
    if (t_levels >= kMaxLevels) [[unlikely]]
        return fail_levels();
    ++t_levels;
    return true;
}
inline void leave() noexcept { --t_levels; }

}  // namespace ts::nesting
