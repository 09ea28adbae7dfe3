// inspect.signature(), help() and pydoc for the functions and methods a module binds.
//
// nanobind's function objects carry their signature only as text
// (__nb_signature__), which inspect does not read, and their types are shared
// with every other nanobind extension in the process, so nothing may be added
// to those types. Each bound function is instead replaced, once, by a small
// forwarder of this module's own: its vectorcall hands the arguments, offset
// flag included, straight to the nanobind object's vectorcall (a tail call),
// and it answers __signature__ from that text, built on first request by
// tessaro._signature, and __doc__ without it. To inspect it is a routine, so
// pydoc and help() show it as a function. Construction is untouched:
// nanobind builds instances through its type vectorcall and a constructor it
// keeps apart.
#pragma once

#include <Python.h>
#include <structmember.h>

#include <cstring>

namespace ts::signatures {

struct Forwarder {
    PyObject_HEAD
    vectorcallfunc vectorcall;  // forward(), read by the interpreter at this offset
    vectorcallfunc target_call;
    PyObject *target;
    PyObject *signature;  // null until first asked for
};

inline PyObject *forward(PyObject *self, PyObject *const *args, size_t nargsf,
                         PyObject *kwnames) noexcept {
    auto *f = reinterpret_cast<Forwarder *>(self);
    return f->target_call(f->target, args, nargsf, kwnames);
}

inline int traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    auto *f = reinterpret_cast<Forwarder *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->target);
    Py_VISIT(f->signature);
    return 0;
}

inline int clear(PyObject *self) noexcept {
    auto *f = reinterpret_cast<Forwarder *>(self);
    Py_CLEAR(f->target);
    Py_CLEAR(f->signature);
    return 0;
}

inline void dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Methods bind like Python functions: the interpreter calls the unbound
// forwarder with the instance first (Py_TPFLAGS_METHOD_DESCRIPTOR), and
// attribute access makes a bound method, whose signature inspect derives.
inline PyObject *descr_get(PyObject *self, PyObject *obj, PyObject *) noexcept {
    if (!obj || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Functions do not bind, as built-in ones do not; a __get__ that says so
// makes them routines to inspect (a method descriptor), so that pydoc and
// help() list them as functions with their signatures rather than as data.
inline PyObject *function_get(PyObject *self, PyObject *, PyObject *) noexcept {
    return Py_NewRef(self);
}

inline PyObject *get_signature(PyObject *self, void *) noexcept {
    auto *f = reinterpret_cast<Forwarder *>(self);
    if (!f->signature) {
        PyObject *helper = PyImport_ImportModule("tessaro._signature");
        if (!helper)
            return nullptr;
        PyObject *sig = PyObject_CallMethod(helper, "from_binding", "O", f->target);
        Py_DECREF(helper);
        if (!sig)
            return nullptr;
        Py_XSETREF(f->signature, sig);
    }
    return Py_NewRef(f->signature);
}

// The docstring alone when there is one overload, whose signature inspect
// reports (as for built-in functions); nanobind's text with every overload's
// signature line otherwise. A data descriptor, since pydoc reads __doc__
// past getattro.
inline PyObject *get_doc(PyObject *self, void *) noexcept {
    PyObject *target = reinterpret_cast<Forwarder *>(self)->target;
    PyObject *overloads = PyObject_GetAttrString(target, "__nb_signature__");
    if (!overloads)
        return nullptr;
    PyObject *doc = nullptr;
    if (PyTuple_Check(overloads) && PyTuple_GET_SIZE(overloads) == 1) {
        PyObject *only = PyTuple_GET_ITEM(overloads, 0);
        if (PyTuple_Check(only) && PyTuple_GET_SIZE(only) >= 2)
            doc = Py_NewRef(PyTuple_GET_ITEM(only, 1));
    }
    Py_DECREF(overloads);
    return doc ? doc : PyObject_GetAttrString(target, "__doc__");
}

inline PyObject *get_wrapped(PyObject *self, void *) noexcept {
    return Py_NewRef(reinterpret_cast<Forwarder *>(self)->target);
}

// Names and __nb_signature__ are the target's. __module__ exists on every
// type, so it is taken from the target first.
inline PyObject *getattro(PyObject *self, PyObject *name) noexcept {
    PyObject *target = reinterpret_cast<Forwarder *>(self)->target;
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0)
        return PyObject_GetAttr(target, name);
    PyObject *found = PyObject_GenericGetAttr(self, name);
    if (found || !PyErr_ExceptionMatches(PyExc_AttributeError))
        return found;
    PyErr_Clear();
    return PyObject_GetAttr(target, name);
}

inline PyObject *repr(PyObject *self) noexcept {
    return PyObject_Repr(reinterpret_cast<Forwarder *>(self)->target);
}

inline PyMemberDef kMembers[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Forwarder, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

inline PyGetSetDef kGetSet[] = {
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__wrapped__", get_wrapped, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// One type for module functions and one for methods; is_method adds the
// descriptor behaviour. The name is the module's, e.g. "tessaro._json.function".
inline PyTypeObject *make_type(const char *module, bool is_method) noexcept {
    static char names[2][64];
    char *name = names[is_method];
    PyOS_snprintf(name, sizeof names[0], "%s.%s", module, is_method ? "method" : "function");
    PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_traverse, reinterpret_cast<void *>(traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(clear)},
        {Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
        {Py_tp_getattro, reinterpret_cast<void *>(getattro)},
        {Py_tp_repr, reinterpret_cast<void *>(repr)},
        {Py_tp_members, kMembers},
        {Py_tp_getset, kGetSet},
        {Py_tp_descr_get, reinterpret_cast<void *>(is_method ? descr_get : function_get)},
        {0, nullptr},
    };
    unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                     Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    if (is_method)
        flags |= Py_TPFLAGS_METHOD_DESCRIPTOR;
    PyType_Spec definition = {name, static_cast<int>(sizeof(Forwarder)), 0, flags, slots};
    return reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&definition));
}

inline PyObject *wrap(PyTypeObject *type, PyObject *target) noexcept {
    vectorcallfunc call = PyVectorcall_Function(target);
    if (!call) {
        PyErr_SetString(PyExc_SystemError, "a bound function without vectorcall");
        return nullptr;
    }
    auto *f = PyObject_GC_New(Forwarder, type);
    if (!f)
        return nullptr;
    f->vectorcall = forward;
    f->target_call = call;
    f->target = Py_NewRef(target);
    f->signature = nullptr;
    PyObject_GC_Track(f);
    return reinterpret_cast<PyObject *>(f);
}

// A nanobind function or method: its type is nanobind's and it reports
// __nb_signature__.
inline bool is_binding(PyObject *obj) noexcept {
    if (PyType_Check(obj) || !PyCallable_Check(obj))
        return false;
    PyObject *mod =
        PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(obj)), "__module__");
    bool nb = mod && PyUnicode_Check(mod) && PyUnicode_CompareWithASCIIString(mod, "nanobind") == 0;
    Py_XDECREF(mod);
    PyErr_Clear();
    return nb && PyObject_HasAttrString(obj, "__nb_signature__");
}

// Replaces every binding in dict by a forwarder of the given type.
inline bool wrap_dict(PyObject *dict, PyTypeObject *type) noexcept {
    PyObject *items = PyDict_Items(dict);
    if (!items)
        return false;
    bool ok = true;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items); ok && i < n; ++i) {
        PyObject *key = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 0);
        PyObject *value = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 1);
        if (!is_binding(value))
            continue;
        PyObject *forwarder = wrap(type, value);
        ok = forwarder && PyDict_SetItem(dict, key, forwarder) == 0;
        Py_XDECREF(forwarder);
    }
    Py_DECREF(items);
    return ok;
}

// Gives a class whose constructor is bound a __signature__ of its own, the
// constructor's without self (tessaro._signature.ClassSignature).
inline bool add_class_signature(PyTypeObject *cls) noexcept {
    PyObject *init = PyDict_GetItemString(cls->tp_dict, "__init__");  // borrowed
    if (!init)
        return true;
    PyObject *helper = PyImport_ImportModule("tessaro._signature");
    if (!helper)
        return false;
    PyObject *descr = PyObject_CallMethod(helper, "ClassSignature", nullptr);
    Py_DECREF(helper);
    if (!descr)
        return false;
    int rc = PyDict_SetItemString(cls->tp_dict, "__signature__", descr);
    Py_DECREF(descr);
    return rc == 0;
}

// Call once, at the end of the module body: every binding of the module and
// of the classes it defines gets its forwarder. The classes are immutable to
// Python code, so their dicts are written here and their caches reset.
inline bool expose(PyObject *module) noexcept {
    const char *name = PyModule_GetName(module);
    PyObject *dict = PyModule_GetDict(module);  // borrowed
    if (!name || !dict)
        return false;
    PyTypeObject *function_type = make_type(name, false);
    PyTypeObject *method_type = function_type ? make_type(name, true) : nullptr;
    bool ok = method_type && wrap_dict(dict, function_type);
    PyObject *values = ok ? PyDict_Values(dict) : nullptr;
    ok = values != nullptr;
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(values); ++i) {
        PyObject *value = PyList_GET_ITEM(values, i);
        if (!PyType_Check(value))
            continue;
        auto *cls = reinterpret_cast<PyTypeObject *>(value);
        PyObject *owner = PyObject_GetAttrString(value, "__module__");
        bool ours =
            owner && PyUnicode_Check(owner) && PyUnicode_CompareWithASCIIString(owner, name) == 0;
        Py_XDECREF(owner);
        if (!owner) {
            ok = false;
            break;
        }
        if (ours) {
            ok = wrap_dict(cls->tp_dict, method_type) && add_class_signature(cls);
            PyType_Modified(cls);
        }
    }
    Py_XDECREF(values);
    Py_XDECREF(function_type);  // each forwarder holds its type
    Py_XDECREF(method_type);
    return ok;
}

}  // namespace ts::signatures
