// The encoder pass: type dispatch, the explicit container stack and the
// default hook.
#include "encoder.hpp"

#include "../common/native_alloc.hpp"
#include "../common/nesting.hpp"
#include "container_stack.hpp"
#include "native_default.hpp"
#include "writers.hpp"

#include <cstdlib>
#include <cstring>

namespace ts::json {

namespace {

enum class Kind : uint8_t { Object, List, Tuple };

struct ContainerFrame {
    // Strong: the hook can drop an open container from its parent or clear
    // the list holding it, and the pass must never see it freed.
    PyObject *container;
    Py_ssize_t position;
    Kind kind;
};

using OpenContainers = ContainerStack<ContainerFrame>;

// Results of the hook, alive until the whole pass is over.
struct HookResults {
    PyObject **items = nullptr;
    size_t size = 0;
    size_t capacity = 0;

    HookResults() = default;
    HookResults(const HookResults &) = delete;
    HookResults &operator=(const HookResults &) = delete;
    ~HookResults() {
        for (size_t i = 0; i < size; ++i)
            Py_DECREF(items[i]);
        std::free(items);
    }

    // Steals obj; on failure releases it and sets MemoryError.
    bool append(PyObject *obj) noexcept {
        if (size == capacity) {
            size_t cap = capacity ? capacity * 2 : 8;
            void *p = native_realloc(items, cap * sizeof(PyObject *));
            if (!p) {
                Py_DECREF(obj);
                PyErr_NoMemory();
                return false;
            }
            items = static_cast<PyObject **>(p);
            capacity = cap;
        }
        items[size++] = obj;
        return true;
    }
};

// Writes "{}" or "[]" for an empty container; otherwise writes the opening
// bracket and pushes a frame holding a new reference.
[[gnu::always_inline]] inline bool start_container(PyObject *c, Kind kind, OpenContainers &stack,
                                                   OutputBuffer &b) noexcept {
    // An empty container counts against the depth too.
    if (!stack.make_room()) [[unlikely]]
        return false;
    bool is_object = kind == Kind::Object;
    if (!is_object && Py_SIZE(c) == 0) {
        if (!reserve(b, 2))
            return false;
        put_raw(b, "[]", 2);
        return true;
    }
    if (is_object && PyDict_GET_SIZE(c) == 0) {
        if (!reserve(b, 2))
            return false;
        put_raw(b, "{}", 2);
        return true;
    }
    if (!put_byte(b, is_object ? '{' : '['))
        return false;
    Py_INCREF(c);
    stack.next() = ContainerFrame{c, 0, kind};
    stack.push();
    return true;
}

// n literal bytes, then Suffix if one is given.
template <char Suffix>
inline bool put_literal(OutputBuffer &b, const char *text, size_t n) noexcept {
    if (!reserve(b, n + 1))
        return false;
    char *out = b.text + b.length;
    std::memcpy(out, text, n);
    if constexpr (Suffix != 0)
        out[n] = Suffix;
    b.length += n + (Suffix ? 1 : 0);
    return true;
}

bool run_pass(PyObject *value, PyObject *hook, OutputBuffer &b, HookResults &results) noexcept;

// A hook result is written by a nested pass without the hook, on a fresh
// stack, where `value` would have stood.
[[gnu::noinline]] bool encode_with_hook(PyObject *value, PyObject *hook, OutputBuffer &b,
                                        HookResults &results) noexcept {
    // A hook made only of native callables (a partial of dumps whose hook is
    // itself) recurses with no Python frame to stop it.
    if (Py_EnterRecursiveCall(" while calling the default hook"))
        return false;
    Py_INCREF(value);  // the hook may drop the last other reference
    PyObject *replaced = nullptr;
    bool written = false;
    if (hook == known_objects().function)
        written = write_native_default(value, nullptr, b, replaced);
    else if (PyObject *then = composed_hook(hook))
        written = write_native_default(value, then, b, replaced);
    else
        replaced = PyObject_CallOneArg(hook, value);
    Py_DECREF(value);
    Py_LeaveRecursiveCall();
    if (written)
        return true;
    if (!replaced || !results.append(replaced))
        return false;
    if (!nesting::enter())
        return false;
    bool ok = run_pass(replaced, nullptr, b, results);
    nesting::leave();
    return ok;
}

// Subclasses of the built-in types, by the data the base stores, then the
// hook.
[[gnu::noinline]] bool encode_uncommon(PyObject *value, PyObject *hook, OpenContainers &stack,
                                       OutputBuffer &b, HookResults &results) noexcept {
    PyTypeObject *type = Py_TYPE(value);
    if (PyType_FastSubclass(type, Py_TPFLAGS_UNICODE_SUBCLASS))
        return write_str_object(value, b);
    if (PyType_FastSubclass(type, Py_TPFLAGS_LONG_SUBCLASS))
        return write_int(value, b);
    if (PyType_IsSubtype(type, &PyFloat_Type))
        return write_float(PyFloat_AS_DOUBLE(value), b);
    if (PyType_FastSubclass(type, Py_TPFLAGS_DICT_SUBCLASS))
        return start_container(value, Kind::Object, stack, b);
    if (PyType_FastSubclass(type, Py_TPFLAGS_LIST_SUBCLASS))
        return start_container(value, Kind::List, stack, b);
    if (PyType_FastSubclass(type, Py_TPFLAGS_TUPLE_SUBCLASS))
        return start_container(value, Kind::Tuple, stack, b);
    if (hook)
        return encode_with_hook(value, hook, b, results);
    PyErr_Format(PyExc_TypeError, "Object of type %s is not JSON serializable", type->tp_name);
    return false;
}

// The types met most often, by exact type pointer, followed by Suffix if
// one is given (the member comma of the comma rule): 1 when written, 0 when
// value is none of them (nothing written), -1 on failure.
template <char Suffix>
[[gnu::always_inline]] inline int write_common_scalar(PyObject *value, OutputBuffer &b) noexcept {
    PyTypeObject *type = Py_TYPE(value);
    bool ok;
    if (type == &PyUnicode_Type)
        ok = write_str_object<Suffix>(value, b);
    else if (type == &PyLong_Type)
        ok = write_int<Suffix>(value, b);
    else if (value == Py_None)
        ok = put_literal<Suffix>(b, "null", 4);
    else if (value == Py_True)
        ok = put_literal<Suffix>(b, "true", 4);
    else if (value == Py_False)
        ok = put_literal<Suffix>(b, "false", 5);
    else if (type == &PyFloat_Type)
        ok = write_float<Suffix>(PyFloat_AS_DOUBLE(value), b);
    else
        return 0;
    return ok ? 1 : -1;
}

// Containers, subclasses and the hook.
inline bool dispatch_other(PyObject *value, PyObject *hook, OpenContainers &stack, OutputBuffer &b,
                           HookResults &results) noexcept {
    PyTypeObject *type = Py_TYPE(value);
    Kind kind;
    // One inlined start_container, not three: g++ then still inlines this.
    if (type == &PyDict_Type)
        kind = Kind::Object;
    else if (type == &PyList_Type)
        kind = Kind::List;
    else if (type == &PyTuple_Type)
        kind = Kind::Tuple;
    else if (hook && (hook == known_objects().function || composed_hook(hook))) {
        // What native_default writes itself, before the subclasses of the
        // built-in types, none of which it is.
        int done = write_exact_known(value, b);
        return done != 0 ? done > 0 : encode_uncommon(value, hook, stack, b, results);
    } else
        return encode_uncommon(value, hook, stack, b, results);
    return start_container(value, kind, stack, b);
}

// Where a walk of the top frame's members stopped.
enum class Walk : uint8_t { Done, Member, Failed };

// The walks write common scalars and float blocks inline, and stop at the
// first member that is neither, left in `member` (borrowed) for dispatch.
[[gnu::always_inline]] inline Walk walk_object(ContainerFrame &f, bool rows_fit, OutputBuffer &b,
                                               PyObject *&member) noexcept {
    PyObject *c = f.container;
    Py_ssize_t pos = f.position;
    FloatBlocks floats(0, rows_fit);
    Walk walk = Walk::Done;
    PyObject *key, *value;  // borrowed from the dict
    while (PyDict_Next(c, &pos, &key, &value)) {
        if (!write_key(key, b))
            return Walk::Failed;
        int done = write_common_scalar<','>(value, b);
        if (done == 0)
            done = static_cast<int>(floats.write_row(value, b));
        if (done != 0) {
            if (done < 0)
                return Walk::Failed;
            continue;
        }
        member = value;
        walk = Walk::Member;
        break;
    }
    f.position = pos;
    return walk;
}

[[gnu::always_inline]] inline Walk walk_array(ContainerFrame &f, bool rows_fit, OutputBuffer &b,
                                              PyObject *&member) noexcept {
    PyObject *c = f.container;
    bool is_list = f.kind == Kind::List;
    Py_ssize_t pos = f.position;
    FloatBlocks floats(pos, rows_fit);
    Walk walk = Walk::Done;
    // Items and size are read again at every step: the hook may have
    // changed the list since the last walk.
    while (pos < Py_SIZE(c)) {
        PyObject *item = members_of(c, is_list)[pos];
        Py_ssize_t written = floats.write(item, c, is_list, pos, b);
        if (written != 0) {
            if (written < 0)
                return Walk::Failed;
            pos += written;
            continue;
        }
        ++pos;
        int done = write_common_scalar<','>(item, b);
        if (done != 0) {
            if (done < 0)
                return Walk::Failed;
            continue;
        }
        member = item;
        walk = Walk::Member;
        break;
    }
    f.position = pos;
    return walk;
}

// Comma rule, kept by run_pass and the writers' Suffix: inside a container,
// every member is followed by "," as soon as it is complete, written either
// as the writer's Suffix or by run_pass after a member it finished. A
// member's own text never ends in ",", and an open container's text starts
// with its bracket, so at its close a "," as the last byte means it got
// members: that comma becomes the closing bracket, which in turn gets the
// comma of a member of the enclosing container.
bool run_pass(PyObject *value, PyObject *hook, OutputBuffer &b, HookResults &results) noexcept {
    int done = write_common_scalar<0>(value, b);
    if (done != 0)
        return done > 0;
    OpenContainers stack;
    if (!dispatch_other(value, hook, stack, b, results))
        return false;
    while (stack.size() != 0) {
        ContainerFrame &f = stack.top();
        bool rows_fit = stack.size() < kMaxDepth;
        PyObject *member;
        Walk walk;
        char close;
        if (f.kind == Kind::Object) {
            walk = walk_object(f, rows_fit, b, member);
            close = '}';
        } else {
            walk = walk_array(f, rows_fit, b, member);
            close = ']';
        }
        if (walk == Walk::Failed)
            return false;
        if (walk == Walk::Member) {
            size_t depth = stack.size();
            if (!dispatch_other(member, hook, stack, b, results))
                return false;
            // A completed member, not a newly opened container, gets its comma.
            if (stack.size() == depth && !put_byte(b, ','))
                return false;
            continue;
        }
        // Room for the bracket and the comma that follows the container.
        if (!reserve(b, 2))
            return false;
        if (b.text[b.length - 1] == ',')
            --b.length;
        b.text[b.length++] = close;
        // May run arbitrary code when this was the last reference.
        Py_DECREF(stack.pop().container);
        if (stack.size() != 0)
            b.text[b.length++] = ',';
    }
    return true;
}

}  // namespace

bool encode_value(PyObject *value, PyObject *hook, OutputBuffer &b) noexcept {
    // Open passes count against the thread's native nesting bound, shared
    // with plan validations: a hook can start passes without end, directly
    // (dumps calling itself through a partial) or through Python code.
    if (!nesting::enter())
        return false;
    bool ok;
    {
        // Released while the pass still counts: a hook result's finalizer may
        // call dumps again.
        HookResults results;
        ok = run_pass(value, hook, b, results);
    }
    nesting::leave();
    if (ok)
        return true;
    // Every path sets its error where it fails; one that did not is a bug,
    // worded as the interpreter words a slot or module that did the same.
    if (!PyErr_Occurred()) [[unlikely]]
        PyErr_SetString(PyExc_SystemError, "dumps failed without setting an exception");
    return false;
}

}  // namespace ts::json
