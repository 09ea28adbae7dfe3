// Import guard shared by both modules: they load in the main interpreter only.
#pragma once

#include <Python.h>

namespace ts {

// nanobind keeps one set of internals per process, made by its exec slot
// (which runs before a module body) with heap types of whichever interpreter
// imports first; _plancore adds per-process references to uuid, datetime and
// json objects. Another interpreter would use, or leave behind, objects of a
// different interpreter, so it is refused here, in PyInit, before a module
// object exists: a refused attempt creates nothing, so it has nothing to undo
// and leaves the main interpreter as it was. Multi-phase init calls PyInit
// again for every import, so the check runs in each importing interpreter.
inline PyObject *init_in_main_interpreter(const char *module_name,
                                          PyObject *(*init)()) noexcept {
    if (PyInterpreterState_Get() == PyInterpreterState_Main())
        return init();
    PyObject *msg = PyUnicode_FromFormat(
        "%s cannot be loaded in a sub-interpreter: it supports only the main interpreter",
        module_name);
    PyObject *name = msg ? PyUnicode_FromString(module_name) : nullptr;
    if (name)
        PyErr_SetImportError(msg, name, nullptr);
    Py_XDECREF(name);
    Py_XDECREF(msg);
    return nullptr;
}

}  // namespace ts
