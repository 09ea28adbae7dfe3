// The encoder pass: type dispatch, the explicit container stack and the
// default hook.
#include <cstdlib>
#include <cstring>

#include "writers.hpp"

namespace ts::json {

namespace {

constexpr size_t kMaxDepth = 1024;
constexpr size_t kInlineFrames = 16;

enum class Kind : uint8_t { Object, List, Tuple };

struct ContainerFrame {
    // Strong: the hook can drop an open container from its parent or clear
    // the list holding it, and the pass must never see it freed.
    PyObject *container;
    Py_ssize_t position;
    Kind kind;
    bool has_items;
};

struct FrameStack {
    ContainerFrame inline_frames[kInlineFrames];
    ContainerFrame *frames = inline_frames;
    size_t size = 0;
    size_t capacity = kInlineFrames;

    FrameStack() = default;
    FrameStack(const FrameStack &) = delete;
    FrameStack &operator=(const FrameStack &) = delete;
    ~FrameStack() {
        while (size)
            Py_DECREF(frames[--size].container);
        if (frames != inline_frames)
            std::free(frames);
    }

    // False with MemoryError pending.
    bool grow() noexcept {
        size_t cap = capacity * 2;
        void *p = frames == inline_frames ? std::malloc(cap * sizeof(ContainerFrame))
                                          : std::realloc(frames, cap * sizeof(ContainerFrame));
        if (!p) {
            PyErr_NoMemory();
            return false;
        }
        if (frames == inline_frames)
            std::memcpy(p, inline_frames, sizeof inline_frames);
        frames = static_cast<ContainerFrame *>(p);
        capacity = cap;
        return true;
    }

    void pop() noexcept {
        // May run arbitrary code when this was the last reference.
        Py_DECREF(frames[--size].container);
    }
};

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
            void *p = std::realloc(items, cap * sizeof(PyObject *));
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

[[gnu::noinline]] bool fail_depth() noexcept {
    PyErr_SetString(PyExc_ValueError, "Maximum JSON nesting depth exceeded");
    return false;
}

// Writes the opening bracket and pushes a frame holding a new reference.
inline bool open_container(PyObject *c, Kind kind, FrameStack &stack, OutputBuffer &b) noexcept {
    if (stack.size == kMaxDepth) [[unlikely]]
        return fail_depth();
    if (stack.size == stack.capacity && !stack.grow())
        return false;
    if (!put_byte(b, kind == Kind::Object ? '{' : '['))
        return false;
    Py_INCREF(c);
    stack.frames[stack.size++] = ContainerFrame{c, 0, kind, false};
    return true;
}

inline bool put_literal(OutputBuffer &b, const char *text, size_t n) noexcept {
    if (!reserve(b, n))
        return false;
    put_raw(b, text, n);
    return true;
}

bool run_pass(PyObject *value, PyObject *hook, OutputBuffer &b, HookResults &results) noexcept;

// A hook result is written by a nested pass without the hook, on a fresh
// stack, where `value` would have stood.
[[gnu::noinline]] bool encode_with_hook(PyObject *value, PyObject *hook, OutputBuffer &b,
                                        HookResults &results) noexcept {
    Py_INCREF(value);  // the hook may drop the last other reference
    PyObject *replaced = PyObject_CallOneArg(hook, value);
    Py_DECREF(value);
    if (!replaced || !results.append(replaced))
        return false;
    return run_pass(replaced, nullptr, b, results);
}

// Subclasses of the built-in types, by the data the base stores, then the
// hook.
[[gnu::noinline]] bool encode_uncommon(PyObject *value, PyObject *hook, FrameStack &stack,
                                       OutputBuffer &b, HookResults &results) noexcept {
    PyTypeObject *type = Py_TYPE(value);
    if (PyType_FastSubclass(type, Py_TPFLAGS_UNICODE_SUBCLASS))
        return write_str_object(value, b);
    if (PyType_FastSubclass(type, Py_TPFLAGS_LONG_SUBCLASS))
        return write_int(value, b);
    if (PyType_IsSubtype(type, &PyFloat_Type))
        return write_float(PyFloat_AS_DOUBLE(value), b);
    if (PyType_FastSubclass(type, Py_TPFLAGS_DICT_SUBCLASS))
        return open_container(value, Kind::Object, stack, b);
    if (PyType_FastSubclass(type, Py_TPFLAGS_LIST_SUBCLASS))
        return open_container(value, Kind::List, stack, b);
    if (PyType_FastSubclass(type, Py_TPFLAGS_TUPLE_SUBCLASS))
        return open_container(value, Kind::Tuple, stack, b);
    if (hook)
        return encode_with_hook(value, hook, b, results);
    PyErr_Format(PyExc_TypeError, "Object of type %s is not JSON serializable", type->tp_name);
    return false;
}

bool run_pass(PyObject *value, PyObject *hook, OutputBuffer &b, HookResults &results) noexcept {
    FrameStack stack;
    for (;;) {
        /*=== Dispatch one value ===*/
        PyTypeObject *type = Py_TYPE(value);
        bool ok;
        if (type == &PyUnicode_Type)
            ok = write_str_object(value, b);
        else if (type == &PyLong_Type)
            ok = write_int(value, b);
        else if (value == Py_None)
            ok = put_literal(b, "null", 4);
        else if (value == Py_True)
            ok = put_literal(b, "true", 4);
        else if (value == Py_False)
            ok = put_literal(b, "false", 5);
        else if (type == &PyFloat_Type)
            ok = write_float(PyFloat_AS_DOUBLE(value), b);
        else if (type == &PyDict_Type)
            ok = open_container(value, Kind::Object, stack, b);
        else if (type == &PyList_Type)
            ok = open_container(value, Kind::List, stack, b);
        else if (type == &PyTuple_Type)
            ok = open_container(value, Kind::Tuple, stack, b);
        else
            ok = encode_uncommon(value, hook, stack, b, results);
        if (!ok)
            return false;

        /*=== Step the top frame to its next member ===*/
        for (;;) {
            if (stack.size == 0)
                return true;
            ContainerFrame &f = stack.frames[stack.size - 1];
            if (f.kind == Kind::Object) {
                PyObject *key, *member;  // borrowed from the dict
                if (PyDict_Next(f.container, &f.position, &key, &member)) {
                    if (f.has_items && !put_byte(b, ','))
                        return false;
                    f.has_items = true;
                    if (!write_key(key, b) || !put_byte(b, ':'))
                        return false;
                    value = member;
                    break;
                }
                if (!put_byte(b, '}'))
                    return false;
            } else {
                // The size is read again at every step: the hook may have
                // shrunk the list.
                if (f.position < Py_SIZE(f.container)) {
                    if (f.has_items && !put_byte(b, ','))
                        return false;
                    f.has_items = true;
                    value = f.kind == Kind::List ? PyList_GET_ITEM(f.container, f.position)
                                                 : PyTuple_GET_ITEM(f.container, f.position);
                    ++f.position;
                    break;
                }
                if (!put_byte(b, ']'))
                    return false;
            }
            stack.pop();
        }
    }
}

}  // namespace

bool encode_value(PyObject *value, PyObject *hook, OutputBuffer &b) noexcept {
    HookResults results;
    if (run_pass(value, hook, b, results))
        return true;
    // Only a buffer that could not grow fails without an exception.
    if (!PyErr_Occurred())
        PyErr_NoMemory();
    return false;
}

}  // namespace ts::json
