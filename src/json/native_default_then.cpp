// native_default_then(hook): native_default for what it takes, the user's
// hook for the rest, as one callable that dumps recognises and runs natively.
#include "../common/ref.hpp"
#include "native_default.hpp"

#include <structmember.h>

namespace ts::json {

namespace {

auto *as_then(PyObject *self) noexcept { return reinterpret_cast<NativeDefaultThen *>(self); }

// Keywords count toward the number in the message: a call with one positional and one keyword
// argument has n == 1 but reports 2 given. An empty kwnames tuple is accepted.
PyObject *call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    if (n != 1 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
        PyErr_Format(
            PyExc_TypeError,
            "native_default_then() result takes exactly one positional argument (%zd given)",
            n + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0));
        return nullptr;
    }
    return native_default(args[0], as_then(self)->hook);
}

// Each instance of a heap type owns a reference to its type, so the collector must be shown the
// type as well as the hook to account for cycles through either.
int traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_then(self)->hook);
    return 0;
}

// Breaks a cycle through the hook and leaves it null, a state that repr has to handle.
int clear(PyObject *self) noexcept {
    Py_CLEAR(as_then(self)->hook);
    return 0;
}

// Untracking comes first so that the collector cannot visit a half-cleared object. The type is
// read before the memory goes and released last, since tp_free is reached through it.
void dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// native_default_then(<hook's repr>); a hook whose repr comes back here
// reads "...".
PyObject *repr(PyObject *self) noexcept {
    // Nonzero means that no entry was made: positive for a repr already under way, negative for an
    // exception. Only the zero path may call Py_ReprLeave.
    int seen = Py_ReprEnter(self);
    if (seen != 0)
        return seen > 0 ? PyUnicode_FromString("native_default_then(...)") : nullptr;
    PyObject *hook = as_then(self)->hook;
    PyObject *text = hook ? PyUnicode_FromFormat("native_default_then(%R)", hook)
                          : PyUnicode_FromString("native_default_then(<cleared>)");
    Py_ReprLeave(self);
    return text;
}

PyMemberDef kMembers[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(NativeDefaultThen, vectorcall), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

bool make_native_default_then_type(const char *module) noexcept {
    static char name[96];
    PyOS_snprintf(name, sizeof name, "%s.native_default_then_result", module);
    PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_traverse, reinterpret_cast<void *>(traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(clear)},
        {Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
        {Py_tp_repr, reinterpret_cast<void *>(repr)},
        {Py_tp_members, kMembers},
        {0, nullptr},
    };
    // Without Py_TPFLAGS_BASETYPE there are no subclasses, so the exact type check in
    // composed_hook finds every composition. Barring instantiation from Python leaves
    // native_default_then to set both fields.
    unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                     Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec definition = {name, static_cast<int>(sizeof(NativeDefaultThen)), 0, flags, slots};
    PyObject *type = PyType_FromSpec(&definition);
    if (!type)
        return false;
    // Kept for the process, as the module is made once (main interpreter only).
    if (detail::g_known.then_type)
        Py_DECREF(type);
    else
        detail::g_known.then_type = reinterpret_cast<PyTypeObject *>(type);
    return true;
}

PyObject *native_default_then(PyObject *hook) noexcept {
    auto *self = PyObject_GC_New(NativeDefaultThen, detail::g_known.then_type);
    if (!self)
        return nullptr;
    // PyObject_GC_New leaves these fields uninitialised, so both are set before tracking lets the
    // collector call traverse.
    self->vectorcall = call;
    self->hook = Py_NewRef(hook);
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject *>(self);
}

}  // namespace ts::json
