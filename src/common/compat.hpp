// What leans on one interpreter version or on yyjson 0.10's value layout,
// gathered here: each entry says what it depends on and why.
#pragma once

#include "ref.hpp"

#include <Python.h>

#include <cstdint>

// Checked against the headers of 3.11 to 3.15; a newer interpreter must be
// checked before anything builds against it.
#if PY_VERSION_HEX >= 0x03100000
#error "this CPython version has not been checked yet"
#endif

namespace ts::compat {

/*=== Interpreter versions ===*/

// The pending exception, normalised and holding its traceback, handed to
// the caller (a new reference); the indicator is cleared. 3.12 stores
// exceptions normalised and has one call for it; PyErr_Fetch is deprecated
// there.
inline PyObject *take_raised() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb)
        PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Sign and magnitude of an int small enough to read from the object itself;
// false when the caller must take the slow path. Hot in dumps, so it reads
// the int's own layout, which differs by version.
[[gnu::always_inline]] inline bool read_small_int(PyObject *value, bool &negative,
                                                  uint64_t &mag) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    // 3.12+: digits are private; compact (one-digit) ints have an accessor.
    // 3.14's public PyLong_Export is a call per int: up to 3% more
    // instructions for dumps of int-heavy documents, so not taken.
    auto *v = reinterpret_cast<PyLongObject *>(value);
    if (!PyUnstable_Long_IsCompact(v))
        return false;
    Py_ssize_t s = PyUnstable_Long_CompactValue(v);
    negative = s < 0;
    mag = negative ? 0 - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
    return true;
#else
    // 3.11: up to two public 30-bit digits, the sign in Py_SIZE.
    if constexpr (PyLong_SHIFT == 30) {
        Py_ssize_t size = Py_SIZE(value);
        if (size < -2 || size > 2)
            return false;
        const digit *d = reinterpret_cast<PyLongObject *>(value)->ob_digit;
        Py_ssize_t count = size < 0 ? -size : size;
        mag = count >= 1 ? d[0] : 0;
        if (count == 2)
            mag |= static_cast<uint64_t>(d[1]) << 30;
        negative = size < 0;
        return true;
    }
    return false;
#endif
}

// The high and low 64 bits of v when v is an int with 0 <= v < 2**128;
// false, with nothing pending, otherwise. A UUID's `int` is read this way,
// through the best public route each version has.
inline bool read_uint128(PyObject *v, uint64_t &high, uint64_t &low) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    // 3.13+: the native-bytes API, with its own range check.
    uint8_t bytes[16];
    Py_ssize_t n =
        PyLong_AsNativeBytes(v, bytes, 16,
                             Py_ASNATIVEBYTES_BIG_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER |
                                 Py_ASNATIVEBYTES_REJECT_NEGATIVE);
    if (n < 0 || n > 16) {
        PyErr_Clear();
        return false;
    }
    high = low = 0;
    for (int i = 0; i < 8; ++i) {
        high = high << 8 | bytes[i];
        low = low << 8 | bytes[8 + i];
    }
    return true;
#elif PY_VERSION_HEX >= 0x030C0000
    // 3.12: only the 64-bit readers are public; the high half is shifted
    // down and read with the range check (negative or too big).
    low = PyLong_AsUnsignedLongLongMask(v);
    if (low == ~static_cast<uint64_t>(0) && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    Ref shift(PyLong_FromLong(64));
    Ref top(shift ? PyNumber_Rshift(v, shift.get()) : nullptr);
    high = top ? PyLong_AsUnsignedLongLong(top.get()) : 0;
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
#else
    // 3.11: the digits are public, 30 bits each, the sign in Py_SIZE.
    if constexpr (PyLong_SHIFT == 30) {
        Py_ssize_t size = Py_SIZE(v);
        if (size < 0 || size > 5)
            return false;
        const digit *d = reinterpret_cast<PyLongObject *>(v)->ob_digit;
        unsigned __int128 x = 0;
        for (Py_ssize_t i = size; i-- > 0;)
            x = x << 30 | d[i];
        if (size == 5 && d[4] >> 8)
            return false;  // 2**128 or more
        high = static_cast<uint64_t>(x >> 64);
        low = static_cast<uint64_t>(x);
        return true;
    }
    return false;
#endif
}

// The int of 16 big-endian bytes; new reference or null with an error set.
// Builds a UUID's `int` without parsing digit text.
inline PyObject *uint128_from_bytes(const uint8_t bytes[16]) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyLong_FromUnsignedNativeBytes(bytes, 16, Py_ASNATIVEBYTES_BIG_ENDIAN);
#else
    // No public equivalent before 3.13.
    return _PyLong_FromByteArray(bytes, 16, /*little_endian=*/0, /*is_signed=*/0);
#endif
}

// Whether the collector tracks every dict from its birth (3.14+) or only
// one that holds a value it may track, a container (before). A dict built
// out of its sight is handed to it at the end as the interpreter keeps one.
inline constexpr bool kEveryDictTracked = PY_VERSION_HEX >= 0x030E0000;

// After a store into a dict kept from the collector: before 3.14 a store
// tracks the dict again when the value may be tracked; from 3.14 none does.
inline void keep_untracked(PyObject *dict) noexcept {
    if constexpr (!kEveryDictTracked)
        PyObject_GC_UnTrack(dict);
}

// False for a str not yet in its final layout: only 3.11 still has legacy
// (wchar_t) strings, which the interpreter readies on first real use.
inline bool str_is_ready(PyObject *str) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_IS_READY(str);
#else
    (void)str;
    return true;
#endif
}

/*=== Class changes ===*/

// The class's version tag, which every change to it or to a class in its MRO
// replaces by one never used before; 0 when it has none (nothing can then be
// concluded). 3.12+ assign one on request; 3.11 assigns one at an attribute
// lookup through the class, and marks it valid with a flag.
inline unsigned int class_version(PyTypeObject *type) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return type->tp_version_tag;
#else
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}

// The class's version tag after an attribute lookup through it (which
// assigns one on 3.11), asking for one where the interpreter offers that.
inline unsigned int looked_up_class_version(PyTypeObject *type) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyUnstable_Type_AssignVersionTag(type);
#endif
    return class_version(type);
}

/*=== Dict changes ===*/

// Tells whether a dict was changed, in any way, while one plan execute read
// it. 3.11 has no public means: its dicts carry a version tag, unique in the
// process, that every change renews (PEP 509). 3.12 deprecates the tag in
// favour of dict watchers, through which the dicts being read are marked as
// they change. Without a watcher (none left to take) every dict counts as
// changed. Main interpreter only, under its GIL.
#if PY_VERSION_HEX >= 0x030C0000
class DictWatch;
inline int g_dict_watcher = -1;
inline DictWatch *g_dict_watches = nullptr;  // the watches in progress
#endif

class DictWatch {
public:
    explicit DictWatch(PyObject *dict) noexcept : dict_(dict) {
#if PY_VERSION_HEX >= 0x030C0000
        if (g_dict_watcher < 0 || PyDict_Watch(g_dict_watcher, dict) < 0) {
            PyErr_Clear();
            changed_ = true;
            return;
        }
        next_ = g_dict_watches;
        g_dict_watches = this;
        listed_ = true;
#else
        version_ = reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#endif
    }
    DictWatch(const DictWatch &) = delete;
    DictWatch &operator=(const DictWatch &) = delete;

#if PY_VERSION_HEX >= 0x030C0000
    ~DictWatch() {
        if (!listed_)
            return;
        bool shared = false;
        for (DictWatch **at = &g_dict_watches; *at;) {
            if (*at == this) {
                *at = next_;
                continue;
            }
            shared |= (*at)->dict_ == dict_;
            at = &(*at)->next_;
        }
        if (!shared)
            PyDict_Unwatch(g_dict_watcher, dict_);  // a dict, our watcher: cannot fail
    }

    // False when changes cannot be told: changed() then always holds.
    bool can_tell() const noexcept { return listed_; }
    bool changed() const noexcept { return changed_; }

    // Once per process, at import; false with an exception pending.
    static bool start() noexcept {
        if (g_dict_watcher < 0)
            g_dict_watcher = PyDict_AddWatcher(on_event);
        return g_dict_watcher >= 0;
    }

private:
    // Called before every change of a watched dict; runs no Python code.
    static int on_event(PyDict_WatchEvent, PyObject *dict, PyObject *, PyObject *) noexcept {
        for (DictWatch *w = g_dict_watches; w; w = w->next_)
            w->changed_ |= w->dict_ == dict;
        return 0;
    }

    PyObject *dict_;
    DictWatch *next_ = nullptr;
    bool changed_ = false;
    bool listed_ = false;
#else
    static constexpr bool can_tell() noexcept { return true; }
    bool changed() const noexcept {
        return reinterpret_cast<PyDictObject *>(dict_)->ma_version_tag != version_;
    }

    static bool start() noexcept { return true; }

private:
    PyObject *dict_;
    uint64_t version_;
#endif
};

// Whether any of a few dicts may have changed since mark_seen(), for
// native_default, which trusts what it read once in module and class dicts
// (uuid.UUID, UUID.__str__ and the like) only while those dicts stay as they
// were; DictWatch, above, follows one dict for the length of one read. 3.11 keeps each dict's
// version tag (PEP 509), changed by every modification; 3.12 deprecates the tag for dict watchers,
// which are told of each one. A watch that could not be set up is not usable() and answers "may
// have changed".
class WatchedDicts {
public:
    static constexpr int kMax = 8;

    // At most kMax dicts, borrowed: they must outlive the watch. Once only.
    void watch(PyObject *const *dicts, int n) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        int id = PyDict_AddWatcher(&on_change);
        bool ok = id >= 0 && n <= kMax;
        for (int i = 0; ok && i < n; ++i)
            ok = PyDict_Watch(id, dicts[i]) == 0;
        if (!ok)
            PyErr_Clear();
        usable_ = ok;
#else
        if (n > kMax)
            return;
        for (int i = 0; i < n; ++i)
            dicts_[i] = reinterpret_cast<PyDictObject *>(dicts[i]);
        n_ = n;
#endif
    }

    bool usable() const noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        return usable_;
#else
        return n_ != 0;
#endif
    }

    bool unchanged() const noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        return usable_ && !changed_;
#else
        for (int i = 0; i < n_; ++i)
            if (dicts_[i]->ma_version_tag != tags_[i])
                return false;
        return n_ != 0;
#endif
    }

    // unchanged() for the first n dicts watched alone.
    bool unchanged_first(int n) const noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        (void)n;
        return unchanged();
#else
        if (n > n_)
            return false;
        for (int i = 0; i < n; ++i)
            if (dicts_[i]->ma_version_tag != tags_[i])
                return false;
        return n != 0;
#endif
    }

    // The dicts were read again and what was taken from them is known.
    void mark_seen() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        changed_ = false;
#else
        for (int i = 0; i < n_; ++i)
            tags_[i] = dicts_[i]->ma_version_tag;
#endif
    }

private:
#if PY_VERSION_HEX >= 0x030C0000
    // Called before each change of a watched dict; one watch per process.
    static int on_change(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) noexcept {
        changed_ = true;
        return 0;
    }
    static inline bool changed_ = true;
    bool usable_ = false;
#else
    PyDictObject *dicts_[kMax] = {};
    uint64_t tags_[kMax] = {};
    int n_ = 0;
#endif
};

}  // namespace ts::compat

/*=== yyjson 0.10 ===*/

// Only the builds that link yyjson are sure to see the header.
#if __has_include(<yyjson.h>)
#include <yyjson.h>

namespace ts::compat {

// dumps hands yyjson's number writer values it built itself, in the layout
// of a parsed document: a 64-bit tag (type, subtype, length above
// YYJSON_TAG_BIT) and a union, a container's members laid out flat after it
// with `uni.ofs` the byte offset past them. The layout is yyjson's own, not
// its API; a release that changes it must fail here, not write wrong text.
static_assert(YYJSON_VERSION_MAJOR == 0 && YYJSON_VERSION_MINOR == 10,
              "the hand-built values below follow yyjson 0.10's layout");
static_assert(sizeof(yyjson_val) == 16 && YYJSON_TAG_BIT == 8);
static_assert(YYJSON_TYPE_ARR == 6 && YYJSON_TYPE_OBJ == 7 && YYJSON_TYPE_MASK == 7);

inline void yy_set_real(yyjson_val &v, double x) noexcept {
    v.tag = YYJSON_TYPE_NUM | YYJSON_SUBTYPE_REAL;
    v.uni.f64 = x;
}

// An array of reals and of arrays of reals, built for the writer in the
// caller's N values, its own included. The caller checks fits() before each
// add; the values are whole once root() has closed the array. Only the
// values are left in memory: the counts stay in registers.
template <size_t N>
class YyFlatArray {
public:
    explicit YyFlatArray(yyjson_val (&vals)[N]) noexcept : vals_(vals) {}

    bool fits(size_t values) const noexcept { return used_ + values <= N; }

    // A real member: one value.
    void add_real(double x) noexcept {
        yy_set_real(vals_[used_++], x);
        ++members_;
    }

    // An array member of `count` reals, real(i) the i-th: count + 1 values.
    template <typename Real>
    void add_reals(size_t count, Real &&real) noexcept {
        yyjson_val *v = vals_ + used_;
        set_array(v[0], count, count + 1);
        for (size_t i = 0; i < count; ++i)
            yy_set_real(v[1 + i], real(i));
        used_ += count + 1;
        ++members_;
    }

    yyjson_val *root() noexcept {
        set_array(vals_[0], members_, used_);
        return vals_;
    }

private:
    // v opens an array of `members` values, which with their own members
    // fill the `span` values from v on (v included).
    static void set_array(yyjson_val &v, size_t members, size_t span) noexcept {
        v.tag = YYJSON_TYPE_ARR | YYJSON_SUBTYPE_NONE |
                (static_cast<uint64_t>(members) << YYJSON_TAG_BIT);
        v.uni.ofs = span * sizeof(yyjson_val);
    }

    yyjson_val *vals_;
    size_t used_ = 1;  // vals_[0] is the array itself
    size_t members_ = 0;
};

// Position of the member an array iterator returned last: loads fills a list
// in place by it, from the iterator's `idx` field, which 0.10 advances past
// the member it returns.
inline Py_ssize_t yy_last_index(const yyjson_arr_iter &it) noexcept {
    return static_cast<Py_ssize_t>(it.idx) - 1;
}

// A parsed document's values lie flat in document order from the root, a
// container's members after it and `uni.ofs` the byte offset past them.
// True when converting every value can fail only for want of memory: none
// is kept as raw number text and at most MaxOpen containers are ever open
// at once (the root's included), which is what the conversion allows. The
// depth is walked only when there are more containers than that.
template <size_t MaxOpen>
bool yy_converts_plainly(yyjson_doc *doc) noexcept {
    yyjson_val *const first = yyjson_doc_get_root(doc);
    yyjson_val *const end = first + yyjson_doc_get_val_count(doc);
    size_t containers = 0;
    for (yyjson_val *v = first; v < end; ++v) {
        uint8_t type = yyjson_get_type(v);
        if (type == YYJSON_TYPE_RAW) [[unlikely]]
            return false;
        containers += type >= YYJSON_TYPE_ARR;  // ARR and OBJ are the top two types
    }
    if (containers <= MaxOpen) [[likely]]
        return true;
    // A container of k values (itself included) opens at most k levels: one
    // that fits in the room left is stepped over whole.
    const yyjson_val *open_ends[MaxOpen];
    size_t open = 0;
    for (yyjson_val *v = first; v < end;) {
        while (open != 0 && open_ends[open - 1] <= v)
            --open;
        if (!yyjson_is_ctn(v)) {
            ++v;
            continue;
        }
        yyjson_val *after =
            reinterpret_cast<yyjson_val *>(reinterpret_cast<char *>(v) + v->uni.ofs);
        if (static_cast<size_t>(after - v) <= MaxOpen - open) {
            v = after;
            continue;
        }
        if (open == MaxOpen)
            return false;
        open_ends[open++] = after;
        ++v;
    }
    return true;
}

// Also of 0.10, but checked where used: write_block (json/writers.cpp) gives
// the writer an allocator over the output buffer, relying on it to allocate
// its text once and grow it in place; it verifies where the text landed and
// writes the values one by one otherwise.

}  // namespace ts::compat
#endif
