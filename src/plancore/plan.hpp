// What the two plan classes share: the records' cycle-collector support, the
// key template, the count of running executes, the walk over a dict's keys
// and the guard against a failed vector allocation.
#pragma once

#include "../common/compat.hpp"
#include "plancore.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace ts {

/*=== Allocation ===*/

// The one place where a vector's bad_alloc becomes MemoryError.
template <class Vector>
[[gnu::noinline]] bool grow_room(Vector &v, size_t n) noexcept {
    try {
        v.reserve(n);
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// Room for n elements; false with MemoryError pending. Inline while the
// room is already there, as on every execute after the first.
template <class Vector>
inline bool reserve_room(Vector &v, size_t n) noexcept {
    return n <= v.capacity() || grow_room(v, n);
}

// Room for one more element, growing geometrically; the element then goes
// in without a throw.
template <class Vector>
bool room_for_one(Vector &v) noexcept {
    static_assert(std::is_nothrow_move_constructible_v<typename Vector::value_type>,
                  "elements move without throwing when the sequence grows");
    return v.size() < v.capacity() || grow_room(v, v.empty() ? 8 : 2 * v.size());
}

/*=== Running executes ===*/

// Counts one running activity (an execute of a plan, a validation of the
// thread) while in scope.
class CountGuard {
public:
    explicit CountGuard(uint32_t &count) noexcept : count_(count) { ++count_; }
    ~CountGuard() { --count_; }
    CountGuard(const CountGuard &) = delete;
    CountGuard &operator=(const CountGuard &) = delete;

private:
    uint32_t &count_;
};

// Python code called from an execute may reach the plan again; changes to
// the plan are refused while one runs, as its loop walks the records in
// place. True with RuntimeError pending when refused.
inline bool refuse_while_executing(uint32_t executing, const char *message) noexcept {
    if (executing == 0)
        return false;
    PyErr_SetString(PyExc_RuntimeError, message);
    return true;
}

/*=== Key template ===*/

// {name: None} in record order while every name is a distinct exact str:
// copying it gives a result dict its final size and key order at once.
// Another name's hash may differ between the template and a later store,
// leaving a stray entry, and a repeated name would give two records one
// entry. Built as the records are added rather than by the first execute:
// an execute then only reads the plan, and a failure to build it is reported
// by the add that met it. Kept from the collector: from 3.14 it tracks
// every dict, and Python code that found the template (gc.get_objects())
// could change every result copied from it.
class KeyTemplate {
public:
    // Before the record is stored, so that the template never names a record
    // that failed. False with an exception pending.
    bool extend(PyObject *name) noexcept {
        if (!usable_)
            return true;
        if (!PyUnicode_CheckExact(name))
            return drop();
        if (!dict_) {
            dict_.reset(PyDict_New());
            if (!dict_)
                return false;
            PyObject_GC_UnTrack(dict_.get());  // a store's allocation may collect
        }
        Py_ssize_t before = PyDict_GET_SIZE(dict_.get());
        if (PyDict_SetItem(dict_.get(), name, Py_None) < 0)
            return false;
        // After the store: it holds only str and None, so it is in no cycle.
        PyObject_GC_UnTrack(dict_.get());
        return PyDict_GET_SIZE(dict_.get()) > before || drop();
    }

    // Borrowed; null while there is none to copy.
    PyObject *get() const noexcept { return dict_.get(); }

    // With the records: it names no record from here on.
    void clear() noexcept {
        dict_.reset();
        usable_ = true;
    }

private:
    bool drop() noexcept {
        usable_ = false;
        dict_.reset();
        return true;
    }

    Ref dict_;
    bool usable_ = true;
};

/*=== Cycle collection ===*/

// tp_traverse and tp_clear of a plan class. The plan and its record type
// each list in kRefs the references that Python code handed over; traverse
// visits exactly those and clear_plan() drops exactly those, so the two
// cannot disagree. What a plan makes itself (the key template, interned
// names) holds only str and None, is in no cycle and is left out:
// gc.get_referents() must not hand it to Python code.
template <class Plan>
struct PlanCollector {
    static int traverse(PyObject *self, visitproc visit, void *arg) {
        Py_VISIT(Py_TYPE(self));
        if (!nb::inst_ready(self))
            return 0;
        const Plan &plan = *nb::inst_ptr<Plan>(self);
        for (const auto &record : plan.records()) {
            for (auto member : std::remove_cvref_t<decltype(record)>::kRefs)
                Py_VISIT((record.*member).get());
        }
        for (auto member : Plan::kRefs)
            Py_VISIT((plan.*member).get());
        return 0;
    }

    // A plan in the middle of an execute is reachable from its caller and
    // never garbage; it keeps its members.
    static int clear(PyObject *self) {
        if (nb::inst_ready(self)) {
            Plan &plan = *nb::inst_ptr<Plan>(self);
            if (!plan.executing())
                plan.clear();
        }
        return 0;
    }

    static inline PyType_Slot slots[] = {
        {Py_tp_traverse, reinterpret_cast<void *>(traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(clear)},
        {0, nullptr},
    };
};

// Plan::clear(): the records, the key template that mirrors them and the
// members that Plan::kRefs names, all moved out before any is released (a
// release may run Python code that uses the plan).
template <class Plan, class Record>
void clear_plan(Plan &plan, std::vector<Record> &records, KeyTemplate &keys) noexcept {
    std::vector<Record> dropped;
    dropped.swap(records);
    keys.clear();
    [[maybe_unused]] std::array<Ref, Plan::kRefs.size()> held;
    for (size_t i = 0; i < held.size(); ++i)
        held[i] = std::move(plan.*Plan::kRefs[i]);
}

/*=== Key walk ===*/

// Finds a plan's keys in a dict that holds them in the plan's order, as
// loads() and row factories build them: the entry after the last one found
// is checked first (exact str against exact str name, by identity or text),
// and only a miss pays for a lookup. A skipped lookup would have found the
// same entry and run no Python code unless the dict also holds a key whose
// equality is Python code and whose hash matches the name's; confirm() looks
// for such keys past the walked entries once the plan is done. That tells
// only while the dict is the one walked: Python code run in between may
// have refilled it, putting such a key ahead of a walked one, so a walk of
// a dict that changed meanwhile is not confirmed.
class KeyWalk {
public:
    // Where changes cannot be told, the walk starts past any dict's end: every
    // find is then a lookup.
    explicit KeyWalk(PyObject *dict) noexcept
        : watch_(dict), pos_(watch_.can_tell() ? 0 : PY_SSIZE_T_MAX) {}

    // Borrowed value; null when missing, with an exception when the lookup
    // raised. Forced inline: clang keeps it out of line where g++ inlines it.
    [[gnu::always_inline]] PyObject *find(PyObject *dict, PyObject *name) noexcept {
        if (PyUnicode_CheckExact(name)) [[likely]] {
            // Read now, not earlier: Python code run in between may have
            // changed the dict.
            Py_ssize_t pos = pos_;
            PyObject *k, *v;
            if (PyDict_Next(dict, &pos, &k, &v) && (k == name || same_text(k, name))) {
                pos_ = pos;
                walked_ = true;
                return v;
            }
        }
        return PyDict_GetItemWithError(dict, name);
    }

    // False when a skipped lookup might have asked a key by Python code:
    // the caller then declines.
    bool confirm(PyObject *dict) const noexcept {
        if (!walked_)
            return true;
        if (watch_.changed())
            return false;
        Py_ssize_t pos = pos_;
        PyObject *k, *v;
        while (PyDict_Next(dict, &pos, &k, &v)) {
            if (!native_key(k))
                return false;
        }
        return true;
    }

private:
    // Equal exact str objects, as a dict compares them.
    static bool same_text(PyObject *key, PyObject *name) noexcept {
        if (!PyUnicode_CheckExact(key))
            return false;
        if (!compat::str_is_ready(key) || !compat::str_is_ready(name))
            return false;  // legacy strings: the lookup readies them
        Py_ssize_t len = PyUnicode_GET_LENGTH(key);
        int kind = PyUnicode_KIND(key);
        return len == PyUnicode_GET_LENGTH(name) && kind == PyUnicode_KIND(name) &&
               std::memcmp(PyUnicode_DATA(key), PyUnicode_DATA(name),
                           static_cast<size_t>(len) * static_cast<size_t>(kind)) == 0;
    }

    // Keys that a lookup compares with a str name natively: their type's
    // comparison is a built-in one (a class without __eq__ inherits
    // object's). Equal keys with equal hashes never coexist in a dict, so
    // such a key cannot change what a lookup of a walked name finds.
    static bool native_key(PyObject *k) noexcept {
        richcmpfunc f = Py_TYPE(k)->tp_richcompare;
        return k == Py_None || f == nullptr || f == PyUnicode_Type.tp_richcompare ||
               f == PyBaseObject_Type.tp_richcompare || f == PyLong_Type.tp_richcompare ||
               f == PyFloat_Type.tp_richcompare || f == PyTuple_Type.tp_richcompare ||
               f == PyBytes_Type.tp_richcompare || f == PyFrozenSet_Type.tp_richcompare ||
               f == PyComplex_Type.tp_richcompare;
    }

    compat::DictWatch watch_;
    Py_ssize_t pos_;
    bool walked_ = false;
};

}  // namespace ts
