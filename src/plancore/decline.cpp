// The record that explain() returns and the counts that stats() reports.
#include "decline.hpp"

#include "../common/compat.hpp"
#include "plan.hpp"

#include <iterator>

namespace ts {

const char *reason_text(Reason r) noexcept {
    switch (r) {
// Each entry of TS_REASONS becomes one case, so the enum and these texts come from the same list:
// X(MinLength, "min_length") gives a case for Reason::MinLength that returns "min_length".
#define TS_REASON_CASE(name, text)                                                                 \
    case Reason::name:                                                                             \
        return text;
        TS_REASONS(TS_REASON_CASE)
#undef TS_REASON_CASE
    default:
        // Reason::None has no entry in the list and ends up here; make_decline() checks for the
        // null before it builds a str.
        return nullptr;
    }
}

void Trace::note_raised(Reason r) noexcept {
    // Tested before note() below, which sets the reason: in the other order the test would fail
    // even for the first reason and its exception would be lost.
    if (detail && reason == Reason::None && !detail->exception)
        detail->exception.reset(compat::take_raised());
    else
        PyErr_Clear();
    note(r);
}

void Trace::step(PyObject *key) noexcept {
    if (!detail)
        return;
    // Room is made first because a push_back that throws inside a noexcept function would end the
    // process.
    if (!room_for_one(detail->path)) {
        PyErr_Clear();  // reported by explain() as MemoryError
        detail->incomplete = true;
        return;
    }
    detail->path.push_back(Ref::borrow(key));  // room reserved
}

void Trace::step_index(Py_ssize_t i) noexcept {
    if (!detail)
        return;
    Ref index(PyLong_FromSsize_t(i));
    if (!index) {
        PyErr_Clear();
        detail->incomplete = true;
        return;
    }
    // step() takes a reference of its own, so the int outlives `index`.
    step(index.get());
}

namespace {

// The order is shared with kDeclineTypes and with the item numbers that make_decline() fills; the
// null name ends the array.
PyStructSequence_Field kDeclineFields[] = {
    {"path", "where the plan declined: field names, list indices and dict keys from the\n"
             "payload down, or the row index and column key; () for the whole input"},
    {"reason", "why, as one short name: 'missing', 'type', 'max_length', 'pattern', ..."},
    {"exception", "the exception that the plan discarded there, or None"},
    {nullptr, nullptr},
};
// The fields' types, for the stub generator (scripts/stubgen.py).
constexpr const char *kDeclineTypes[] = {"tuple[typing.Any, ...]", "str", "BaseException | None"};

PyStructSequence_Desc kDeclineDesc = {
    "tessaro._plancore.Decline",
    "Where and why a plan's execute declines an input: what explain() returns.",
    kDeclineFields,
    3,
};

}  // namespace

bool init_decline_type() noexcept {
    CachedObjects &c = cached_objects();
    if (c.decline_type)
        return true;
    Ref type(reinterpret_cast<PyObject *>(PyStructSequence_NewType(&kDeclineDesc)));
    Ref types(PyDict_New());
    if (!type || !types)
        return false;
    for (size_t i = 0; i < std::size(kDeclineTypes); ++i) {
        Ref text(PyUnicode_FromString(kDeclineTypes[i]));
        if (!text || PyDict_SetItemString(types.get(), kDeclineFields[i].name, text.get()) < 0)
            return false;
    }
    if (PyObject_SetAttrString(type.get(), "__annotations__", types.get()) < 0)
        return false;
    // Stored only once the annotations are set, so a failure above leaves the cache empty and a
    // later call starts over.
    c.decline_type = type.release();
    return true;
}

PyObject *make_decline(const Trace &trace) noexcept {
    const Explanation &e = *trace.detail;
    // step() and step_index() cleared the original error, so a new one is raised here instead of
    // returning a path with a gap.
    if (e.incomplete)
        return PyErr_NoMemory();
    // With the steps 'zip', 2, 'addresses' kept in that order, entry 0 goes to slot 2 and the
    // tuple reads ('addresses', 2, 'zip').
    Ref path(PyTuple_New(static_cast<Py_ssize_t>(e.path.size())));
    if (!path)
        return nullptr;
    // Kept innermost first: the tuple reads from the outside in.
    for (size_t i = 0; i < e.path.size(); ++i)
        PyTuple_SET_ITEM(path.get(), static_cast<Py_ssize_t>(e.path.size() - 1 - i),
                         Py_NewRef(e.path[i].get()));
    const char *text = reason_text(trace.reason);
    Ref reason(text ? PyUnicode_InternFromString(text) : Py_NewRef(Py_None));
    Ref record(
        PyStructSequence_New(reinterpret_cast<PyTypeObject *>(cached_objects().decline_type)));
    if (!reason || !record)
        return nullptr;
    // SetItem steals its reference: path and reason give theirs up, while the exception stays
    // owned by the trace and needs a new one.
    PyStructSequence_SetItem(record.get(), 0, path.release());
    PyStructSequence_SetItem(record.get(), 1, reason.release());
    PyStructSequence_SetItem(record.get(), 2, Py_NewRef(e.exception ? e.exception.get() : Py_None));
    // The C constructor leaves the record untracked, and its exception's
    // traceback reaches the caller's frame, which may keep the record: a
    // cycle that only the collector can free.
    if (!PyObject_GC_IsTracked(record.get()))
        PyObject_GC_Track(record.get());
    return record.release();
}

void DeclineCounts::add(uint32_t field, Reason reason) noexcept {
    // A linear search keeps one entry per pair, in order of first decline: a second (3, Type)
    // raises its count from 1 to 2.
    for (Count &c : counts_) {
        if (c.field == field && c.reason == reason) {
            ++c.count;
            return;
        }
    }
    if (!room_for_one(counts_)) {
        PyErr_Clear();  // the count is lost, not the answer
        return;
    }
    counts_.push_back(Count{field, reason, 1});  // room reserved
}

}  // namespace ts
