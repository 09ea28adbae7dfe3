// Import guard shared by both modules: they load in the main interpreter only.
#pragma once

#include <Python.h>

#include <array>

namespace ts {

// nanobind keeps one set of internals per process, made by its exec slot
// (which runs before a module body) with heap types of whichever interpreter
// imports first, and both modules keep per-process references to uuid,
// datetime, decimal and json objects. Another interpreter would use, or leave
// behind, objects of a different interpreter, so it must be refused before
// any exec slot runs.
//
// PyInit cannot tell: 3.13 runs every extension's PyInit with the
// main interpreter active. A Py_mod_create slot runs in the importing
// interpreter, first, and when it fails no module object exists, so neither
// nanobind's exec slot nor its m_free (which would release internals it never
// took) runs: a refused attempt creates nothing and leaves main as it was.
// Isolated interpreters are refused earlier still, by the interpreter itself,
// because nanobind's definition declares no support for them.
//
// The wrapper copies the definition that nanobind's PyInit returns and puts
// this slot in front of nanobind's own. It is meant to be a function-local
// static of PyInit: its one-time construction is then safe even for isolated
// interpreters, whose PyInit calls may run at the same time under GILs of
// their own.
class MainInterpreterModule {
public:
    // nb_init is nanobind's PyInit for this module, which only initialises
    // its static definition; name is the module's name.
    MainInterpreterModule(const char *name, PyObject *(*nb_init)()) noexcept {
        PyObject *inner = nb_init();
        if (!inner || !PyObject_TypeCheck(inner, &PyModuleDef_Type))
            return;
        const PyModuleDef *nb_def = reinterpret_cast<PyModuleDef *>(inner);
        size_t n = 0;
        slots_[n++] = {Py_mod_create, reinterpret_cast<void *>(&create)};
        for (const PyModuleDef_Slot *s = nb_def->m_slots; s && s->slot; ++s) {
            if (s->slot == Py_mod_create || n + 1 >= slots_.size())
                return;
            slots_[n++] = *s;
        }
        slots_[n] = {0, nullptr};
        def_.m_name = name;
        def_.m_doc = nb_def->m_doc;
        def_.m_size = nb_def->m_size;
        def_.m_methods = nb_def->m_methods;
        def_.m_slots = slots_.data();
        def_.m_traverse = nb_def->m_traverse;
        def_.m_clear = nb_def->m_clear;
        def_.m_free = nb_def->m_free;
        ready_ = true;
    }
    MainInterpreterModule(const MainInterpreterModule &) = delete;
    MainInterpreterModule &operator=(const MainInterpreterModule &) = delete;

    // What PyInit returns: the wrapped definition.
    PyObject *init() noexcept {
        if (!ready_) {
            PyErr_SetString(PyExc_SystemError,
                            "nanobind's module definition is not the multi-phase one expected");
            return nullptr;
        }
        return PyModuleDef_Init(&def_);
    }

private:
    static PyObject *create(PyObject *module_spec, PyModuleDef *) noexcept {
        PyObject *name = PyObject_GetAttrString(module_spec, "name");
        if (!name)
            return nullptr;
        PyObject *module = nullptr;
        if (PyInterpreterState_Get() == PyInterpreterState_Main()) {
            module = PyModule_NewObject(name);
        } else if (PyObject *msg = PyUnicode_FromFormat(
                       "%U cannot be loaded in a sub-interpreter: it supports only the main "
                       "interpreter",
                       name)) {
            PyErr_SetImportError(msg, name, nullptr);
            Py_DECREF(msg);
        }
        Py_DECREF(name);
        return module;
    }

    PyModuleDef def_ = {
        PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
    std::array<PyModuleDef_Slot, 8> slots_{};
    bool ready_ = false;
};

}  // namespace ts
