// Conversion of a parsed document into Python objects, walked with an
// explicit stack of open containers instead of recursion.
#include "document.hpp"

#include "../common/compat.hpp"
#include "container_stack.hpp"
#include "decode_str.hpp"

#include <cstring>

namespace ts::json {

namespace {

constexpr size_t kMaxRawNumber = 1023;  // bytes of big-number text

/*=== Scalars ===*/

// Text of an integer beyond 64 bits or of a number whose double overflows.
[[gnu::noinline]] PyObject *convert_raw_number(const char *text, size_t n) noexcept {
    if (n == 0 || n > kMaxRawNumber) {
        PyErr_SetString(PyExc_ValueError, "number too long to decode");
        return nullptr;
    }
    char buffer[kMaxRawNumber + 1];
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    bool integral = std::memchr(buffer, '.', n) == nullptr &&
                    std::memchr(buffer, 'e', n) == nullptr &&
                    std::memchr(buffer, 'E', n) == nullptr;
    // An integer is exact or an error (e.g. the interpreter's digit limit);
    // never a float that silently lost digits.
    if (integral)
        return PyLong_FromString(buffer, nullptr, 10);
    PyObject *str = PyUnicode_FromStringAndSize(buffer, static_cast<Py_ssize_t>(n));
    if (!str)
        return nullptr;
    PyObject *result = PyFloat_FromString(str);
    Py_DECREF(str);
    return result;
}

[[gnu::noinline]] PyObject *unsupported_value() noexcept {
    PyErr_SetString(PyExc_ValueError, "unsupported JSON value");
    return nullptr;
}

// Any value that is not a container; new reference or null with an error set.
// Forced inline, as for every per-value helper here: clang keeps them out of
// line where g++ inlines them.
[[gnu::always_inline]] inline PyObject *convert_scalar(yyjson_val *v) noexcept {
    switch (yyjson_get_tag(v)) {
    case YYJSON_TYPE_STR | YYJSON_SUBTYPE_NONE:
    case YYJSON_TYPE_STR | YYJSON_SUBTYPE_NOESC:
        return make_str(yyjson_get_str(v), yyjson_get_len(v));
    case YYJSON_TYPE_NUM | YYJSON_SUBTYPE_UINT:
        return PyLong_FromUnsignedLongLong(yyjson_get_uint(v));
    case YYJSON_TYPE_NUM | YYJSON_SUBTYPE_SINT:
        return PyLong_FromLongLong(yyjson_get_sint(v));
    case YYJSON_TYPE_NUM | YYJSON_SUBTYPE_REAL:
        return PyFloat_FromDouble(yyjson_get_real(v));
    case YYJSON_TYPE_NULL:
        Py_RETURN_NONE;
    case YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_TRUE:
        Py_RETURN_TRUE;
    case YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_FALSE:
        Py_RETURN_FALSE;
    case YYJSON_TYPE_RAW:
        return convert_raw_number(yyjson_get_raw(v), yyjson_get_len(v));
    default:
        return unsupported_value();
    }
}

/*=== Document conversion ===*/

// One open container.
struct DecodeFrame {
    PyObject *container;       // owned until finished and handed to the parent
    yyjson_val *source;        // borrowed from the document
    yyjson_obj_iter obj_iter;  // zero unless is_object
    yyjson_arr_iter arr_iter;  // zero if is_object
    bool is_object;
    bool holds_container;  // an object that took a finished container
    const char *key_text;  // key in the parent object; null under an array and at the root
    size_t key_length;
};

using OpenContainers = ContainerStack<DecodeFrame>;

// Pushes a frame for an object or array value. Lists are created at their final
// size and kept away from the garbage collector until every slot is filled: a
// collection triggered by a child's allocation can run Python code, which must
// never see the empty slots. Dicts too, until their last member is in: a
// tracked one (any dict from 3.14, one holding a container before) would be
// there for that code to change.
bool open_container(OpenContainers &stack, yyjson_val *value, const char *key_text,
                    size_t key_length) noexcept {
    if (!stack.make_room()) [[unlikely]]
        return false;
    DecodeFrame &f = stack.next();
    f.source = value;
    f.key_text = key_text;
    f.key_length = key_length;
    f.holds_container = false;
    if (yyjson_is_obj(value)) {
        f.container = PyDict_New();
        if (!f.container)
            return false;
        PyObject_GC_UnTrack(f.container);
        f.is_object = true;
        yyjson_obj_iter_init(value, &f.obj_iter);
        std::memset(&f.arr_iter, 0, sizeof(f.arr_iter));
    } else {
        f.container = PyList_New(static_cast<Py_ssize_t>(yyjson_arr_size(value)));
        if (!f.container)
            return false;
        PyObject_GC_UnTrack(f.container);
        f.is_object = false;
        yyjson_arr_iter_init(value, &f.arr_iter);
        std::memset(&f.obj_iter, 0, sizeof(f.obj_iter));
    }
    stack.push();
    return true;
}

// Stores a child (reference stolen) under its key in an object frame.
[[gnu::always_inline]] inline bool store_in_object(DecodeFrame &f, const char *key_text,
                                                   size_t key_length, PyObject *value) noexcept {
    PyObject *key = make_str(key_text, key_length);
    if (!key) {
        Py_DECREF(value);
        return false;
    }
    int rc = PyDict_SetItem(f.container, key, value);
    Py_DECREF(key);
    Py_DECREF(value);
    return rc == 0;
}

}  // namespace

PyObject *convert_document(yyjson_val *root) noexcept {
    if (!yyjson_is_ctn(root))
        return convert_scalar(root);

    OpenContainers stack;
    if (!open_container(stack, root, nullptr, 0))
        return nullptr;

    for (;;) {
        DecodeFrame &top = stack.top();
        if (top.is_object) {
            yyjson_val *key;
            while ((key = yyjson_obj_iter_next(&top.obj_iter))) {
                yyjson_val *child = yyjson_obj_iter_get_val(key);
                if (yyjson_is_ctn(child)) {
                    if (!open_container(stack, child, yyjson_get_str(key), yyjson_get_len(key)))
                        return nullptr;
                    goto next_frame;
                }
                PyObject *value = convert_scalar(child);
                if (!value ||
                    !store_in_object(top, yyjson_get_str(key), yyjson_get_len(key), value))
                    return nullptr;
            }
            // Untracked still: a scalar never makes a dict tracked again.
            if (compat::kEveryDictTracked || top.holds_container)
                PyObject_GC_Track(top.container);
        } else {
            yyjson_val *child;
            while ((child = yyjson_arr_iter_next(&top.arr_iter))) {
                if (yyjson_is_ctn(child)) {
                    if (!open_container(stack, child, nullptr, 0))
                        return nullptr;
                    goto next_frame;
                }
                PyObject *value = convert_scalar(child);
                if (!value)
                    return nullptr;
                // The iterator has already moved past the child.
                PyList_SET_ITEM(top.container, compat::yy_last_index(top.arr_iter), value);
            }
            PyObject_GC_Track(top.container);
        }

        {
            // The top container is complete: hand it to its parent, or return it.
            // The popped slot stays intact until the next push.
            DecodeFrame &done = stack.pop();
            if (stack.size() == 0)
                return done.container;
            DecodeFrame &parent = stack.top();
            if (parent.is_object) {
                if (!store_in_object(parent, done.key_text, done.key_length, done.container))
                    return nullptr;
                compat::keep_untracked(parent.container);
                parent.holds_container = true;
            } else {
                PyList_SET_ITEM(parent.container, compat::yy_last_index(parent.arr_iter),
                                done.container);
            }
        }
    next_frame:;
    }
}

}  // namespace ts::json
