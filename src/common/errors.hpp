// Which pending exceptions a native path may discard to decline or to take
// another route: an Exception, as `except Exception` catches. Any other
// BaseException (KeyboardInterrupt, SystemExit, GeneratorExit, a class of
// the program's own) asks the program to stop and always reaches the caller.
#pragma once

#include <Python.h>

namespace ts {

// True when nothing is pending, or an Exception is.
inline bool may_discard() noexcept {
    PyObject *type = PyErr_Occurred();
    return !type || PyErr_GivenExceptionMatches(type, PyExc_Exception);
}

// Clears a pending Exception: true. Anything else stays pending: false, and
// the caller fails with it.
[[nodiscard]] inline bool discard_error() noexcept {
    if (!may_discard())
        return false;
    PyErr_Clear();
    return true;
}

}  // namespace ts
