// Decoder behind tessaro._json.loads: input views, the yyjson read, and the
// conversion of the parsed document into Python objects without recursion.
#include <nanobind/nanobind.h>
#include <yyjson.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decoder.hpp"

namespace nb = nanobind;

namespace ts::json {

namespace {

constexpr size_t MAX_DEPTH = 1024;       // open containers, the root included
constexpr size_t RESERVED_FRAMES = 16;   // documents this shallow never touch the heap
constexpr size_t MAX_RAW_NUMBER = 1023;  // bytes of big-number text

/*=== Strings ===*/

// Strings in the document are valid UTF-8: the reader rejects everything else,
// encoded surrogates and overlong forms included.

inline bool is_ascii(const char *s, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, s + i, 8);
        if (w & 0x8080808080808080ull)
            return false;
    }
    uint8_t acc = 0;
    for (; i < n; ++i)
        acc |= (uint8_t) s[i];
    return (acc & 0x80) == 0;
}

// Writes the code points of `n` bytes of UTF-8 into `out`, which has room for
// `count`. Returns false, having written nothing past `count`, if the text does
// not decode to exactly `count` code points that fit T; `highest` receives the
// largest code point written.
template <typename T>
bool utf8_to(T *out, size_t count, const uint8_t *s, size_t n, Py_UCS4 &highest) {
    constexpr Py_UCS4 limit = sizeof(T) == 1 ? 0xFF : sizeof(T) == 2 ? 0xFFFF : 0x10FFFF;
    size_t i = 0, j = 0;
    Py_UCS4 top = 0;
    while (i < n && j < count) {
        uint8_t c = s[i];
        if (c < 0x80) {
            if (i + 8 <= n && j + 8 <= count) {
                uint64_t w;
                std::memcpy(&w, s + i, 8);
                if (!(w & 0x8080808080808080ull)) {
                    for (size_t k = 0; k < 8; ++k)
                        out[j + k] = (T) s[i + k];
                    i += 8;
                    j += 8;
                    continue;
                }
            }
            out[j++] = (T) c;
            i += 1;
            continue;
        }
        Py_UCS4 cp;
        if (c >= 0xC2 && c < 0xE0 && i + 1 < n) {
            cp = ((Py_UCS4) (c & 0x1F) << 6) | (s[i + 1] & 0x3F);
            i += 2;
        } else if (c >= 0xE0 && c < 0xF0 && i + 2 < n) {
            cp = ((Py_UCS4) (c & 0x0F) << 12) | ((Py_UCS4) (s[i + 1] & 0x3F) << 6) |
                 (s[i + 2] & 0x3F);
            i += 3;
        } else if (c >= 0xF0 && c < 0xF5 && i + 3 < n) {
            cp = ((Py_UCS4) (c & 0x07) << 18) | ((Py_UCS4) (s[i + 1] & 0x3F) << 12) |
                 ((Py_UCS4) (s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
            i += 4;
        } else {
            return false;
        }
        if (cp > limit)
            return false;
        if (cp > top)
            top = cp;
        out[j++] = (T) cp;
    }
    highest = top;
    return i == n && j == count;
}

// Decodes non-ASCII UTF-8 into a str of the narrowest kind. The bytes give both
// the code point count (non-continuation bytes) and the widest kind (largest
// lead byte), so the str is allocated once at its final size. Any inconsistency,
// which valid input never shows, hands the text to the interpreter's decoder.
NB_NOINLINE PyObject *decode_utf8(const char *text, size_t n) {
    const uint8_t *s = (const uint8_t *) text;
    size_t continuation = 0;
    uint8_t largest = 0;
    for (size_t i = 0; i < n; ++i) {
        continuation += (s[i] & 0xC0) == 0x80;
        largest = s[i] > largest ? s[i] : largest;
    }
    size_t count = n - continuation;
    // Lead bytes up to C3 encode at most U+00FF, up to EF at most U+FFFF.
    Py_UCS4 max_char = largest < 0xC4 ? 0xFF : largest < 0xF0 ? 0xFFFF : 0x10FFFF;
    Py_UCS4 min_char = largest < 0xC4 ? 0x80 : largest < 0xF0 ? 0x100 : 0x10000;
    PyObject *str = PyUnicode_New((Py_ssize_t) count, max_char);
    if (!str)
        return nullptr;
    Py_UCS4 highest = 0;
    bool ok;
    switch (PyUnicode_KIND(str)) {
        case PyUnicode_1BYTE_KIND:
            ok = utf8_to(PyUnicode_1BYTE_DATA(str), count, s, n, highest);
            break;
        case PyUnicode_2BYTE_KIND:
            ok = utf8_to(PyUnicode_2BYTE_DATA(str), count, s, n, highest);
            break;
        default:
            ok = utf8_to(PyUnicode_4BYTE_DATA(str), count, s, n, highest);
            break;
    }
    // The kind must also be the narrowest one for what was written.
    if (!ok || highest < min_char) {
        Py_DECREF(str);
        return PyUnicode_DecodeUTF8(text, (Py_ssize_t) n, "strict");
    }
    return str;
}

inline PyObject *make_str(const char *text, size_t n) {
    if (n <= 1)  // the interpreter's shared empty and one-character strings
        return PyUnicode_DecodeUTF8(text, (Py_ssize_t) n, "strict");
    if (NB_LIKELY(is_ascii(text, n))) {
        PyObject *str = PyUnicode_New((Py_ssize_t) n, 127);
        if (str)
            std::memcpy(PyUnicode_DATA(str), text, n);
        return str;
    }
    return decode_utf8(text, n);
}

/*=== Scalars ===*/

// Text of an integer beyond 64 bits or of a number whose double overflows.
NB_NOINLINE PyObject *convert_raw_number(const char *text, size_t n) {
    if (n == 0 || n > MAX_RAW_NUMBER) {
        PyErr_SetString(PyExc_ValueError, "number too long to decode");
        return nullptr;
    }
    char buffer[MAX_RAW_NUMBER + 1];
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    bool integral = std::memchr(buffer, '.', n) == nullptr &&
                    std::memchr(buffer, 'e', n) == nullptr &&
                    std::memchr(buffer, 'E', n) == nullptr;
    // An integer is exact or an error (e.g. the interpreter's digit limit);
    // never a float that silently lost digits.
    if (integral)
        return PyLong_FromString(buffer, nullptr, 10);
    PyObject *str = PyUnicode_FromStringAndSize(buffer, (Py_ssize_t) n);
    if (!str)
        return nullptr;
    PyObject *result = PyFloat_FromString(str);
    Py_DECREF(str);
    return result;
}

NB_NOINLINE PyObject *unsupported_value() {
    PyErr_SetString(PyExc_ValueError, "unsupported JSON value");
    return nullptr;
}

// Any value that is not a container; new reference or null with an error set.
inline PyObject *convert_scalar(yyjson_val *v) {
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
    PyObject *container;      // owned until finished and handed to the parent
    yyjson_val *source;       // borrowed from the document
    yyjson_obj_iter obj_iter; // zero unless is_object
    yyjson_arr_iter arr_iter; // zero if is_object
    bool is_object;
    const char *key_text;     // key in the parent object; null under an array and at the root
    size_t key_length;
};

struct DecodeStack {
    DecodeFrame *frames;
    size_t size;
    size_t capacity;
    DecodeFrame reserved[RESERVED_FRAMES];

    DecodeStack() : frames(reserved), size(0), capacity(RESERVED_FRAMES) {}
    DecodeStack(const DecodeStack &) = delete;
    DecodeStack &operator=(const DecodeStack &) = delete;

    // Drops every open container; completed children are inside them.
    ~DecodeStack() {
        for (size_t i = 0; i < size; ++i)
            Py_DECREF(frames[i].container);
        if (frames != reserved)
            std::free(frames);
    }

    NB_NOINLINE bool grow() {
        size_t capacity_new = capacity * 2;
        DecodeFrame *p;
        if (frames == reserved) {
            p = (DecodeFrame *) std::malloc(capacity_new * sizeof(DecodeFrame));
            if (p)
                std::memcpy(p, reserved, size * sizeof(DecodeFrame));
        } else {
            p = (DecodeFrame *) std::realloc(frames, capacity_new * sizeof(DecodeFrame));
        }
        if (!p) {
            PyErr_NoMemory();
            return false;
        }
        frames = p;
        capacity = capacity_new;
        return true;
    }
};

NB_NOINLINE bool depth_exceeded() {
    PyErr_SetString(PyExc_ValueError, "Maximum JSON nesting depth exceeded");
    return false;
}

// Pushes a frame for an object or array value. Lists are created at their final
// size and kept away from the garbage collector until every slot is filled: a
// collection triggered by a child's allocation can run Python code, which must
// never see the empty slots.
bool open_container(DecodeStack &stack, yyjson_val *value, const char *key_text,
                    size_t key_length) {
    if (NB_UNLIKELY(stack.size == MAX_DEPTH))
        return depth_exceeded();
    if (NB_UNLIKELY(stack.size == stack.capacity) && !stack.grow())
        return false;
    DecodeFrame &f = stack.frames[stack.size];
    f.source = value;
    f.key_text = key_text;
    f.key_length = key_length;
    if (yyjson_is_obj(value)) {
        f.container = PyDict_New();
        if (!f.container)
            return false;
        f.is_object = true;
        yyjson_obj_iter_init(value, &f.obj_iter);
        std::memset(&f.arr_iter, 0, sizeof(f.arr_iter));
    } else {
        f.container = PyList_New((Py_ssize_t) yyjson_arr_size(value));
        if (!f.container)
            return false;
        PyObject_GC_UnTrack(f.container);
        f.is_object = false;
        yyjson_arr_iter_init(value, &f.arr_iter);
        std::memset(&f.obj_iter, 0, sizeof(f.obj_iter));
    }
    ++stack.size;
    return true;
}

// Stores a child (reference stolen) under its key in an object frame.
inline bool store_in_object(DecodeFrame &f, const char *key_text, size_t key_length,
                            PyObject *value) {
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

// Root of a parsed document to a new reference, or null with an error set.
// The document must outlive the call: frames point into it.
PyObject *convert_document(yyjson_val *root) {
    if (!yyjson_is_ctn(root))
        return convert_scalar(root);

    DecodeStack stack;
    if (!open_container(stack, root, nullptr, 0))
        return nullptr;

    for (;;) {
        DecodeFrame &top = stack.frames[stack.size - 1];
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
                if (!value || !store_in_object(top, yyjson_get_str(key), yyjson_get_len(key), value))
                    return nullptr;
            }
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
                PyList_SET_ITEM(top.container, (Py_ssize_t) top.arr_iter.idx - 1, value);
            }
            PyObject_GC_Track(top.container);
        }

        {
            // The top container is complete: hand it to its parent, or return it.
            // The popped slot stays intact until the next push.
            DecodeFrame &done = stack.frames[--stack.size];
            if (stack.size == 0)
                return done.container;
            DecodeFrame &parent = stack.frames[stack.size - 1];
            if (parent.is_object) {
                if (!store_in_object(parent, done.key_text, done.key_length, done.container))
                    return nullptr;
            } else {
                PyList_SET_ITEM(parent.container, (Py_ssize_t) parent.arr_iter.idx - 1,
                                done.container);
            }
        }
    next_frame:;
    }
}

/*=== Parsing ===*/

NB_NOINLINE PyObject *read_failed(const yyjson_read_err &err) {
    PyErr_Format(PyExc_ValueError, "%s: line 1 column %zu (char %zu)",
                 err.msg ? err.msg : "invalid JSON", err.pos + 1, err.pos);
    return nullptr;
}

// Parses `len` bytes of JSON text; new reference or null with an error set.
PyObject *decode_json(const char *data, size_t len) {
    if (len == 0) {
        PyErr_SetString(PyExc_ValueError, "Expecting value: empty input");
        return nullptr;
    }
    yyjson_read_err err;
    std::memset(&err, 0, sizeof(err));
    // Without the in-situ flag the reader works on a copy and never writes to `data`.
    yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(data), len,
                                       YYJSON_READ_BIGNUM_AS_RAW, nullptr, &err);
    if (!doc)
        return read_failed(err);
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!root) {
        yyjson_doc_free(doc);
        PyErr_SetString(PyExc_ValueError, "Expecting value");
        return nullptr;
    }
    PyObject *result = convert_document(root);
    yyjson_doc_free(doc);
    return result;
}

NB_NOINLINE PyObject *unsupported_input(PyTypeObject *tp) {
    PyErr_Format(PyExc_TypeError, "the JSON object must be str, bytes or bytearray, not %s",
                 tp->tp_name);
    return nullptr;
}

} // namespace

// None never reaches here: the binding refuses it.
nb::object loads(nb::handle data) {
    PyObject *obj = data.ptr();
    PyTypeObject *tp = Py_TYPE(obj);
    PyObject *result;
    if (PyType_FastSubclass(tp, Py_TPFLAGS_BYTES_SUBCLASS)) {
        result = decode_json(PyBytes_AS_STRING(obj), (size_t) PyBytes_GET_SIZE(obj));
    } else if (PyType_FastSubclass(tp, Py_TPFLAGS_UNICODE_SUBCLASS)) {
        Py_ssize_t n;
        const char *text = PyUnicode_AsUTF8AndSize(obj, &n);  // cached by the str
        result = text ? decode_json(text, (size_t) n) : nullptr;
    } else if (tp == &PyByteArray_Type || PyType_IsSubtype(tp, &PyByteArray_Type)) {
        const char *text = PyByteArray_AsString(obj);
        result = text ? decode_json(text, (size_t) PyByteArray_Size(obj)) : nullptr;
    } else if (PyObject_CheckBuffer(obj)) {
        Py_buffer view;
        std::memset(&view, 0, sizeof(view));
        if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) != 0)
            throw nb::python_error();
        result = decode_json((const char *) view.buf, (size_t) view.len);
        PyBuffer_Release(&view);
    } else {
        result = unsupported_input(tp);
    }
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}

}  // namespace ts::json
