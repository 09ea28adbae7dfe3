// FieldPlan: compiled per-field rules and the validation core that turns a
// payload dict into the validated dict, or declines it (None).
#include "../common/nesting.hpp"
#include "../json/document.hpp"
#include "../json/reader.hpp"
#include "json_payload.hpp"
#include "rules.hpp"

#include <utility>

namespace ts {

namespace {

// Validations count against the thread's native nesting bound, shared with
// dumps passes: a plan may reach itself through its nested plans, a payload
// may contain itself, and Python code run by the rules may validate again or
// call dumps. Past the bound the payload is left to Python.
unsigned *(*g_thread_levels)() noexcept = nullptr;  // _json's, set at import

/*=== Hidden containers ===*/

// Untracks a container that no Python code has seen and keeps it in
// `hidden` (ValidationState) until the execute ends; false with MemoryError
// pending.
bool hide(std::vector<PyObject *> &hidden, PyObject *container) noexcept {
    // The empty tuple is the interpreter's shared (and immortal) one: it
    // holds nothing to change, and tracking it would corrupt the collector.
    if (PyTuple_CheckExact(container) && PyTuple_GET_SIZE(container) == 0)
        return true;
    PyObject_GC_UnTrack(container);
    if (!room_for_one(hidden))
        return false;
    hidden.push_back(Py_NewRef(container));  // room reserved
    return true;
}

// A store into a hidden dict; false with an exception pending.
bool store_hidden(PyObject *dict, PyObject *key, PyObject *value) noexcept {
    if (PyDict_SetItem(dict, key, value) < 0)
        return false;
    compat::keep_untracked(dict);
    return true;
}

// Hands back to the collector what the validations of one execute hid. One
// at a time from the top: a release may run an execute that hides more.
void reveal(std::vector<PyObject *> &hidden, size_t base) noexcept {
    while (hidden.size() > base) {
        PyObject *c = hidden.back();
        hidden.pop_back();
        // Held only here, it is garbage, maybe half built: not tracked.
        if (Py_REFCNT(c) > 1 && !PyObject_GC_IsTracked(c))
            PyObject_GC_Track(c);
        Py_DECREF(c);
    }
}

/*=== Containers ===*/

// Strong references to a dict's entries in iteration order, with the place
// where each was found. Taking and comparing them runs no Python code, so an
// entry found in place after Python code ran is what a walk of the live dict
// would reach there, and a dict whose entries are all in place is unchanged.
class DictEntries {
public:
    // False with MemoryError pending.
    bool take(PyObject *dict) noexcept {
        if (!reserve_room(entries_, static_cast<size_t>(PyDict_GET_SIZE(dict))))
            return false;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        for (Py_ssize_t at = pos; PyDict_Next(dict, &pos, &k, &v); at = pos)
            entries_.push_back(Entry{Ref::borrow(k), Ref::borrow(v), at});  // reserved
        end_ = pos;
        return true;
    }

    // The same key and value at the same place; the next entry's start (or
    // the end) tells the place, not only the order.
    bool in_place(PyObject *dict, size_t i) const noexcept {
        Py_ssize_t pos = entries_[i].at;
        PyObject *k, *v;
        return PyDict_Next(dict, &pos, &k, &v) && k == key(i) && v == value(i) &&
               pos == (i + 1 < size() ? entries_[i + 1].at : end_);
    }

    bool unchanged(PyObject *dict) const noexcept {
        if (static_cast<size_t>(PyDict_GET_SIZE(dict)) != size())
            return false;
        for (size_t i = 0; i < size(); ++i) {
            if (!in_place(dict, i))
                return false;
        }
        return true;
    }

    size_t size() const noexcept { return entries_.size(); }
    PyObject *key(size_t i) const noexcept { return entries_[i].key.get(); }
    PyObject *value(size_t i) const noexcept { return entries_[i].value.get(); }

private:
    struct Entry {
        Ref key;
        Ref value;
        Py_ssize_t at;  // PyDict_Next position that yields it
    };
    std::vector<Entry> entries_;
    Py_ssize_t end_ = 0;
};

// A DICT field: exactly a dict with str keys, values by the element rule.
// Element rules may run Python code; an entry changed by it in any way, not
// only in size, declines once the walk reaches it or at the end.
[[gnu::noinline]] CheckResult validate_dict(PyObject *value, const CompiledField &f, PyObject **out,
                                            std::vector<PyObject *> &hidden) noexcept {
    if (!PyDict_CheckExact(value))
        return decline(Reason::Type);
    Py_ssize_t size = PyDict_GET_SIZE(value);
    if (f.max_keys >= 0 && size > f.max_keys)
        return decline(Reason::MaxKeys);
    Ref result(PyDict_New());
    if (!result || !hide(hidden, result.get()))
        return CheckResult::Error;
    DictEntries entries;
    if (!entries.take(value))
        return CheckResult::Error;
    for (size_t i = 0; i < entries.size(); ++i) {
        // A live walk would reach another value here: the snapshot's answer
        // would be no answer of the dict's states.
        if (i > 0 && !entries.in_place(value, i))
            return decline(Reason::Changed);
        PyObject *key = entries.key(i);
        if (!PyUnicode_CheckExact(key)) [[unlikely]] {
            decline_at(key);
            return decline(Reason::Type);
        }
        PyObject *coerced = nullptr;
        CheckResult r = validate_element(entries.value(i), f, &coerced);
        if (r != CheckResult::Ok) {
            if (r == CheckResult::Fallback)
                decline_at(key);
            return r;
        }
        Ref held(coerced);
        if (!store_hidden(result.get(), key, held.get()))
            return CheckResult::Error;
        if (PyDict_GET_SIZE(value) != size)
            return decline(Reason::Changed);
    }
    if (!entries.unchanged(value))
        return decline(Reason::Changed);
    *out = result.release();
    return CheckResult::Ok;
}

// LIST, SET, TUPLE and unknown shapes: exactly a list or a tuple whose
// elements pass the element rule.
[[gnu::noinline]] CheckResult validate_sequence(PyObject *value, const CompiledField &f,
                                                PyObject **out,
                                                std::vector<PyObject *> &hidden) noexcept {
    bool is_list = PyList_CheckExact(value);
    if (!is_list && !PyTuple_CheckExact(value))
        return decline(Reason::Type);
    Py_ssize_t n = Py_SIZE(value);
    Ref items(PyList_New(n));
    if (!items)
        return CheckResult::Error;
    // Its empty slots must stay out of reach of Python code run by the
    // element rules (gc.get_objects() would hand them out).
    PyObject_GC_UnTrack(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        // A list may shrink under Python code run by an element rule.
        if (is_list && PyList_GET_SIZE(value) != n)
            return decline(Reason::Changed);
        Ref item = Ref::borrow(is_list ? PyList_GET_ITEM(value, i) : PyTuple_GET_ITEM(value, i));
        PyObject *coerced = nullptr;
        CheckResult r = validate_element(item.get(), f, &coerced);
        if (r != CheckResult::Ok) {
            if (r == CheckResult::Fallback)
                decline_at_index(i);
            return r;
        }
        PyList_SET_ITEM(items.get(), i, coerced);  // steals
    }
    if (is_list && PyList_GET_SIZE(value) != n)
        return decline(Reason::Changed);
    return finish_sequence(items.release(), f, out, hidden);
}

}  // namespace

CheckResult finish_sequence(PyObject *members, const CompiledField &f, PyObject **out,
                            std::vector<PyObject *> &hidden) noexcept {
    Ref items(members);
    switch (f.kind()) {
    case ContainerKind::LIST:
        if (!hide(hidden, items.get()))
            return CheckResult::Error;
        *out = items.release();
        return CheckResult::Ok;
    case ContainerKind::SET: {
        // Hidden before it is filled: hashing an element may run Python code.
        Ref set(PySet_New(nullptr));
        if (!set || !hide(hidden, set.get()))
            return CheckResult::Error;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            if (PySet_Add(set.get(), PyList_GET_ITEM(items.get(), i)) < 0) {
                CheckResult r = decline_raised(Reason::Unhashable);
                if (r == CheckResult::Fallback)
                    decline_at_index(i);
                return r;
            }
        }
        *out = set.release();
        return CheckResult::Ok;
    }
    case ContainerKind::TUPLE: {
        Ref tuple(PyList_AsTuple(items.get()));
        if (!tuple || !hide(hidden, tuple.get()))
            return CheckResult::Error;
        *out = tuple.release();
        return CheckResult::Ok;
    }
    default:
        return decline(Reason::Unsupported);
    }
}

namespace {

CheckResult check_items(PyObject *container, const CompiledField &f) noexcept {
    if (f.min_items < 0 && f.max_items < 0)
        return CheckResult::Ok;
    Py_ssize_t n = PyObject_Size(container);
    if (n < 0)
        return decline_raised(Reason::MinItems);
    if (!outside(n, f.min_items, f.max_items))
        return CheckResult::Ok;
    return decline(n < f.min_items ? Reason::MinItems : Reason::MaxItems);
}

// validate_present, inlined into this file's loop.
inline CheckResult present_value(PyObject *value, const CompiledField &f, PyObject **out,
                                 std::vector<PyObject *> &hidden) noexcept {
    if (f.kind() == ContainerKind::NONE) [[likely]]
        return validate_value(value, f, out);
    if (f.kind() == ContainerKind::DICT)
        return validate_dict(value, f, out, hidden);
    return checked_items(validate_sequence(value, f, out, hidden), f, out);
}

}  // namespace

CheckResult validate_present(PyObject *value, const CompiledField &f, PyObject **out,
                             std::vector<PyObject *> &hidden) noexcept {
    return present_value(value, f, out, hidden);
}

CheckResult checked_items(CheckResult r, const CompiledField &f, PyObject **out) noexcept {
    if (r != CheckResult::Ok)
        return r;
    Ref held(*out);
    r = check_items(held.get(), f);
    if (r != CheckResult::Ok)
        return r;
    *out = held.release();
    return CheckResult::Ok;
}

/*=== Validation core ===*/

// What the running validations of this thread hold, innermost last.
struct ValidationState {
    // A value per field; nullptr for a field that leaves no entry. Results
    // are filled from here once the last rule has run, so that no Python
    // code can find a half-built result (gc.get_objects()) and change it.
    std::vector<PyObject *> values;
    // Every container a validation builds (lists, tuples, sets, dicts,
    // nested results), kept from the collector until the execute called
    // from Python returns: Python code run by a later rule must not find it
    // (gc.get_objects(), gc.get_referents()) and change what the result will
    // hold. From 3.14 the collector tracks every dict, so none stays out of
    // reach by itself. Strong references.
    std::vector<PyObject *> hidden;
    // The innermost running execute's, or null: the rules note their
    // declines there.
    Trace *trace = nullptr;
};

namespace {

thread_local ValidationState t_state;

// Out of line: inlined, the compiler recomputes the thread-local address
// (a __tls_get_addr call) at every use instead of keeping it.
[[gnu::noinline]] ValidationState &thread_state() noexcept { return t_state; }

// One validation's share of the values: a value per field, pushed in field
// order. Nested validations use the room above it; being gone by the time
// it pushes again, they leave its values where they were, though maybe moved.
class HeldValues {
public:
    explicit HeldValues(std::vector<PyObject *> &values) noexcept
        : values_(values), base_(values_.size()) {}
    ~HeldValues() {
        // One at a time from the top: a release may run a validation.
        while (values_.size() > base_) {
            PyObject *v = values_.back();
            values_.pop_back();
            Py_XDECREF(v);
        }
    }
    HeldValues(const HeldValues &) = delete;
    HeldValues &operator=(const HeldValues &) = delete;

    // Room for n values; false with MemoryError pending. Capacity never
    // shrinks, so the room outlives the nested validations in between.
    bool reserve(size_t n) noexcept { return reserve_room(values_, base_ + n); }
    // nullptr for a field that leaves no entry.
    void push(PyObject *owned) noexcept { values_.push_back(owned); }  // reserved
    std::vector<PyObject *> &all() noexcept { return values_; }
    size_t base() const noexcept { return base_; }

private:
    std::vector<PyObject *> &values_;
    size_t base_;
};

}  // namespace

/*=== Declines ===*/

CheckResult decline(Reason r) noexcept {
    if (Trace *t = thread_state().trace)
        t->note(r);
    return CheckResult::Fallback;
}

CheckResult decline_raised(Reason r) noexcept {
    Trace *t = thread_state().trace;
    bool discarded = t ? t->note_raised(r) : discard_error();
    return discarded ? CheckResult::Fallback : CheckResult::Error;
}

void decline_at(PyObject *key) noexcept {
    if (Trace *t = thread_state().trace)
        t->step(key);
}

void decline_at_index(Py_ssize_t i) noexcept {
    if (Trace *t = thread_state().trace)
        t->step_index(i);
}

// Innermost first: each plan's field as the walk leaves it.
void decline_in_field(uint32_t index, PyObject *name) noexcept {
    if (Trace *t = thread_state().trace) {
        t->in_field(index);
        t->step(name);
    }
}

// Each execute has a trace of its own, also one that Python code run by
// the rules starts: its declines are not this one's.
template <class Run>
CheckResult FieldPlan::enter(Trace &trace, Run &&walk) noexcept {
    ValidationState &state = thread_state();
    Trace *outer = state.trace;
    state.trace = &trace;
    size_t base = state.hidden.size();
    CheckResult r = walk(state);
    reveal(state.hidden, base);
    state.trace = outer;
    return r;
}

// An execute from Python, counted in the stats; one that an exception not
// to discard (errors.hpp) stopped is not counted at all.
template <class Run>
CheckResult FieldPlan::counted(Run &&walk) noexcept {
    Trace trace;
    CheckResult r = enter(trace, walk);
    if (r == CheckResult::Error && !may_discard()) [[unlikely]]
        return r;
    ++executes_;
    if (r == CheckResult::Ok) [[likely]]
        ++answers_;
    else if (r == CheckResult::Fallback)
        declines_.add(trace);
    return r;
}

CheckResult FieldPlan::execute(PyObject *payload, PyObject **out) noexcept {
    return counted([&](ValidationState &state) { return run(payload, out, state, false); });
}

// Counted as execute() is: the call is execute's on the payload that the
// document stands for.
CheckResult FieldPlan::execute_document(yyjson_val *root, PyObject **out) noexcept {
    return counted([&](ValidationState &state) { return run_document(root, out, state, false); });
}

CheckResult FieldPlan::explain(PyObject *payload, PyObject **out, Trace &trace) noexcept {
    return enter(trace, [&](ValidationState &state) { return run(payload, out, state, false); });
}

// The payload is made whole, as loads makes it: explain() of it is what
// explain_json answers, and execute_json answers as execute() of it does.
CheckResult FieldPlan::explain_json(PyObject *data, PyObject **out, Trace &trace) noexcept {
    yyjson_doc *doc = json::read_document(data);
    if (!doc)
        return CheckResult::Error;
    Ref payload(json::convert_document(yyjson_doc_get_root(doc)));
    yyjson_doc_free(doc);
    if (!payload)
        return CheckResult::Error;
    return explain(payload.get(), out, trace);
}

PyObject *FieldPlan::stats() const noexcept {
    return declines_.report(executes_, answers_, [this](const uint32_t *path, size_t depth) {
        // The names from this plan's field down through the nested plans;
        // records only ever grow, but a collection may have cleared a plan.
        PyObject *names[kMaxFieldPath];
        size_t n = 0;
        for (const FieldPlan *plan = this; n < depth && plan; ++n) {
            uint32_t i = path[depth - 1 - n];
            if (i >= plan->fields_.size())
                break;
            names[n] = plan->fields_[i].name.get();  // borrowed, kept by its record
            plan = plan->fields_[i].nested;
        }
        PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(n));
        for (size_t k = 0; tuple && k < n; ++k)
            PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(k), Py_NewRef(names[k]));
        return tuple;
    });
}

void FieldPlan::reset_stats() noexcept {
    executes_ = answers_ = 0;
    declines_.clear();
}

CheckResult FieldPlan::validate(PyObject *payload, PyObject **out) noexcept {
    return run(payload, out, thread_state(), true);
}

CheckResult FieldPlan::validate_document(yyjson_val *obj, PyObject **out) noexcept {
    return run_document(obj, out, thread_state(), true);
}

namespace {

// A payload dict, its keys walked in the plan's order.
class DictFields {
public:
    explicit DictFields(PyObject *dict) noexcept : dict_(dict), keys_(dict) {}

    Presence presence(const CompiledField &f, size_t) noexcept {
        PyObject *found = keys_.find(dict_, f.name.get());  // borrowed
        if (!found)
            return PyErr_Occurred() ? Presence::Error : Presence::Missing;
        if (found == Py_None)
            return Presence::Null;
        // Held: the rules may run Python code that changes the payload.
        value_ = Ref::borrow(found);
        return Presence::Value;
    }

    CheckResult validate(const CompiledField &f, size_t, PyObject **out,
                         std::vector<PyObject *> &hidden) noexcept {
        Ref value = std::move(value_);
        return present_value(value.get(), f, out, hidden);
    }

    bool confirm() const noexcept { return keys_.confirm(dict_); }

private:
    PyObject *dict_;
    KeyWalk keys_;
    Ref value_;
};

}  // namespace

// nested: the result goes into an enclosing plan's, and is hidden too.
CheckResult FieldPlan::run(PyObject *payload, PyObject **out, ValidationState &state,
                           bool nested) noexcept {
    if (!PyDict_CheckExact(payload))
        return decline(Reason::Type);
    DictFields fields(payload);
    return run_fields(fields, out, state, nested);
}

// What run() answers for the dict that loads would make of `obj`, which
// is never made unless the names cannot be matched by text.
CheckResult FieldPlan::run_document(yyjson_val *obj, PyObject **out, ValidationState &state,
                                    bool nested) noexcept {
    DocumentFields fields;
    int found = fields.collect(*this, obj);
    if (found > 0) [[likely]]
        return run_fields(fields, out, state, nested);
    if (found < 0)
        return CheckResult::Error;
    Ref payload(json::convert_document(obj));
    if (!payload)
        return CheckResult::Error;
    return run(payload.get(), out, state, nested);
}

template <class Fields>
CheckResult FieldPlan::run_fields(Fields &payload, PyObject **out, ValidationState &state,
                                  bool nested) noexcept {
    unsigned &levels = *g_thread_levels();
    if (levels >= nesting::kMaxLevels)
        return decline(Reason::Depth);
    CountGuard executing(executing_);
    CountGuard level(levels);

    // append() is refused while executing_ is set, so the records stay put.
    const size_t n = fields_.size();
    HeldValues held(state.values);
    if (!held.reserve(n))
        return CheckResult::Error;
    for (size_t i = 0; i < n; ++i) {
        const CompiledField &f = fields_[i];
        switch (payload.presence(f, i)) {
        case Presence::Value:
            break;
        case Presence::Missing:
            if (has_flag(f.flags, FieldFlags::HAS_DEFAULT)) {
                held.push(Py_NewRef(f.default_value.get()));
            } else if (has_flag(f.flags, FieldFlags::REQUIRED)) {
                decline_in_field(static_cast<uint32_t>(i), f.name.get());
                return decline(Reason::Missing);
            } else if (has_flag(f.flags, FieldFlags::ALLOW_NULL)) {
                held.push(Py_NewRef(Py_None));
            } else {
                held.push(nullptr);  // an absent optional field leaves no key
            }
            continue;
        case Presence::Null:
            if (!has_flag(f.flags, FieldFlags::ALLOW_NULL)) {
                decline_in_field(static_cast<uint32_t>(i), f.name.get());
                return decline(Reason::Null);
            }
            held.push(Py_NewRef(Py_None));
            continue;
        case Presence::Error:
            return CheckResult::Error;
        }
        PyObject *produced = nullptr;
        CheckResult r = payload.validate(f, i, &produced, state.hidden);
        if (r != CheckResult::Ok) {
            if (r == CheckResult::Fallback)
                decline_in_field(static_cast<uint32_t>(i), f.name.get());
            return r;
        }
        held.push(produced);
    }
    if (!payload.confirm())
        return decline(Reason::Changed);
    return build_result(held.all(), held.base(), out, nested ? &state.hidden : nullptr);
}

// The values of one validation sit at values[base...]; read by index, as
// Python code run by a name's hash may use the room above and move them.
// With hidden, the result is kept there; without, it goes to Python next.
CheckResult FieldPlan::build_result(std::vector<PyObject *> &values, size_t base, PyObject **out,
                                    std::vector<PyObject *> *hidden) const noexcept {
    const size_t n = fields_.size();
    if (PyObject *keys = result_keys_.get()) {
        // Exact str keys only: no Python code runs from here on, and each
        // value, now also held by the result, is handed over at once. The
        // names are distinct, so stores in field order give the template's
        // order; up to kFreshFields they fill a new dict's first table, which
        // costs less than copying the template's.
        const bool fresh = n <= kFreshFields;
        Ref result(fresh ? PyDict_New() : PyDict_Copy(keys));
        if (!result || (hidden && !hide(*hidden, result.get())))
            return CheckResult::Error;
        for (size_t i = 0; i < n; ++i) {
            PyObject *name = fields_[i].name.get();
            PyObject *value = values[base + i];
            if (!value) {
                if (!fresh && PyDict_DelItem(result.get(), name) < 0)
                    return CheckResult::Error;
                continue;
            }
            if (PyDict_SetItem(result.get(), name, value) < 0)
                return CheckResult::Error;
            values[base + i] = nullptr;
            Py_DECREF(value);
        }
        values.resize(base);  // all handed over
        if (hidden)
            compat::keep_untracked(result.get());
        *out = result.release();
        return CheckResult::Ok;
    }
    // Other names hash and compare by Python code: the result is out of its
    // reach while it fills, and checked after.
    Ref result(PyDict_New());
    if (!result)
        return CheckResult::Error;
    PyObject_GC_UnTrack(result.get());
    if (hidden && !hide(*hidden, result.get()))
        return CheckResult::Error;
    for (size_t i = 0; i < n; ++i) {
        PyObject *value = values[base + i];
        if (value && !store_hidden(result.get(), fields_[i].name.get(), value))
            return CheckResult::Error;
    }
    if (!plain_names_ && (!slots_known_ || !holds_slots(result.get(), values.data() + base)))
        return decline(Reason::Names);
    if (!hidden)
        PyObject_GC_Track(result.get());
    *out = result.release();
    return CheckResult::Ok;
}

// The result holds exactly what filling it was to give: one entry per slot
// that got a value, in order of first insertion, keyed by the name first
// inserted and holding the last value. Runs no Python code.
bool FieldPlan::holds_slots(PyObject *result, PyObject *const *values) const noexcept {
    const size_t n = fields_.size();
    std::vector<size_t> entry_of;  // slot -> entry index, n for none
    std::vector<std::pair<PyObject *, PyObject *>> expected;
    if (!reserve_room(entry_of, n) || !reserve_room(expected, n)) {
        PyErr_Clear();  // unchecked: the caller declines
        return false;
    }
    entry_of.assign(n, n);  // reserved, cannot throw
    for (size_t i = 0; i < n; ++i) {
        if (!values[i])
            continue;
        size_t &e = entry_of[fields_[i].slot];
        if (e == n) {
            e = expected.size();
            expected.emplace_back(fields_[i].name.get(), values[i]);  // reserved
        } else {
            expected[e].second = values[i];
        }
    }
    if (static_cast<size_t>(PyDict_GET_SIZE(result)) != expected.size())
        return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    for (size_t i = 0; PyDict_Next(result, &pos, &k, &v); ++i) {
        if (k != expected[i].first || v != expected[i].second)
            return false;
    }
    return true;
}

bool FieldPlan::append(CompiledField &&field) noexcept {
    if (refuse_while_executing(
            executing_, "cannot add a field to a FieldPlan while it is validating a payload") ||
        !room_for_one(fields_))
        return false;
    bool plain = plain_names_ && PyUnicode_CheckExact(field.name.get());
    if (!plain && !assign_slots(field))
        return false;
    if (!result_keys_.extend(field.name.get()))
        return false;
    fields_.push_back(std::move(field));  // no reallocation, cannot throw
    plain_names_ = plain;
    return true;
}

// Numbers every name by the first field with an equal name, as a dict
// groups them. Hashing and comparing may run Python code, which is fine here
// and not while a result is filled; a name that cannot be numbered (it
// raises, or the plan changes meanwhile) leaves the slots unknown, and
// results that would need them go back to Python.
bool FieldPlan::assign_slots(CompiledField &field) noexcept {
    const size_t n = fields_.size();
    field.slot = static_cast<uint32_t>(n);
    if (!slots_known_)
        return true;
    std::vector<uint32_t> slots;
    if (!reserve_room(slots, n + 1))
        return false;
    Ref first_of(PyDict_New());
    if (!first_of)
        return false;
    {
        CountGuard adding(executing_);  // refuses add() from that code
        for (size_t j = 0; j <= n; ++j) {
            PyObject *name = j < n ? fields_[j].name.get() : field.name.get();
            Ref index(PyLong_FromSize_t(j));
            if (!index)
                return false;
            PyObject *first = PyDict_SetDefault(first_of.get(), name, index.get());  // borrowed
            size_t slot = first && PyLong_Check(first) ? PyLong_AsSize_t(first) : j + 1;
            if (slot > j) {
                if (!discard_error())
                    return false;
                slots_known_ = false;
                return true;
            }
            slots.push_back(static_cast<uint32_t>(slot));  // reserved
        }
    }
    for (size_t j = 0; j < n; ++j)
        fields_[j].slot = slots[j];
    field.slot = slots[n];
    return true;
}

/*=== Python binding ===*/

namespace {

#define TS_PARAM(name, kind, stub, dflt) , param::kind::arg name
#define TS_STORE(name, kind, stub, dflt) param::kind::store(f.name, name);
void add_field(FieldPlan &plan TS_ADD_PARAMS(TS_PARAM)) {
    CompiledField f;
    TS_ADD_PARAMS(TS_STORE)
    f.nested = nested_plan;
    if (!vet_field(f, code, container, flags) || !plan.append(std::move(f)))
        throw nb::python_error();
}
#undef TS_STORE
#undef TS_PARAM

nb::object answer(CheckResult r, PyObject *result) {
    switch (r) {
    case CheckResult::Ok:
        return nb::steal(result);
    case CheckResult::Fallback:
        return nb::none();
    default:
        throw nb::python_error();
    }
}

nb::object execute(FieldPlan &plan, nb::handle payload) {
    PyObject *result = nullptr;
    CheckResult r = plan.execute(payload.ptr(), &result);
    return answer(r, result);
}

nb::object execute_json(FieldPlan &plan, nb::handle data) {
    PyObject *result = nullptr;
    CheckResult r = plan.execute_json(data.ptr(), &result);
    return answer(r, result);
}

// None when execute would answer, else where and why it declines; `json`
// reads the payload from a JSON body.
template <bool Json>
nb::object explain(FieldPlan &plan, nb::handle input) {
    Explanation detail;
    Trace trace;
    trace.detail = &detail;
    PyObject *result = nullptr;
    CheckResult r = Json ? plan.explain_json(input.ptr(), &result, trace)
                         : plan.explain(input.ptr(), &result, trace);
    switch (r) {
    case CheckResult::Ok:
        Py_DECREF(result);
        return nb::none();
    case CheckResult::Fallback:
        if (PyObject *record = make_decline(trace))
            return nb::steal(record);
        [[fallthrough]];
    default:
        throw nb::python_error();
    }
}

nb::object stats(const FieldPlan &plan) {
    PyObject *out = plan.stats();
    if (!out)
        throw nb::python_error();
    return nb::steal(out);
}

// repr() at the binding boundary; the text is made in plan_repr.cpp.
nb::object plan_repr(const FieldPlan &plan) {
    PyObject *text = describe(plan);
    if (!text)
        throw nb::python_error();
    return nb::steal(text);
}

}  // namespace

void param::Plan::store(Ref &m, FieldPlan *p) noexcept {
    m = p ? Ref::borrow(nb::find(p).ptr()) : Ref();
}

// Each parameter's binding and signature text, with its default.
#define TS_ARG_REQUIRED
#define TS_ARG_NONE = nb::none()
#define TS_ARG_NO_BOUND = int64_t{-1}
#define TS_ARG(name, kind, stub, dflt) , param::kind::binding(#name) TS_ARG_##dflt
#define TS_SIG_REQUIRED
#define TS_SIG_NONE " = None"
#define TS_SIG_NO_BOUND " = -1"
#define TS_SIG(name, kind, stub, dflt) ", " #name ": " stub TS_SIG_##dflt

void register_field_plan(nb::module_ &m) {
    if (!g_thread_levels) {
        nb::object capsule = nb::module_::import_(nesting::kModule).attr(nesting::kAttr);
        auto *counter = static_cast<const nesting::Counter *>(
            PyCapsule_GetPointer(capsule.ptr(), nesting::kCapsuleName));
        if (!counter)
            throw nb::python_error();
        g_thread_levels = counter->levels;
    }

    // The class is made once per process; later module objects share it.
    if (nb::handle existing = nb::type<FieldPlan>()) {
        m.attr("FieldPlan") = existing;
        return;
    }

    nb::class_<FieldPlan>(m, "FieldPlan", nb::type_slots(PlanCollector<FieldPlan>::slots),
                          "A compiled plan that validates request payloads: one add() per field,\n"
                          "in validation order, then execute(payload) for each request. execute\n"
                          "returns the validated dict, or None to leave the payload to the\n"
                          "Python validator.")
        .def(nb::init<>())
        .def("add", &add_field TS_ADD_PARAMS(TS_ARG),
             nb::sig("def add(self" TS_ADD_PARAMS(TS_SIG) ") -> None"),
             "Append one compiled field. Called once per field at plan-build time.")
        .def("execute", &execute, nb::arg("payload"),
             nb::sig("def execute(self, payload: dict[str, typing.Any]) "
                     "-> dict[str, typing.Any] | None"),
             "Validate a payload. Returns the validated dict, or None to fall back to Python.")
        .def("execute_json", &execute_json, nb::arg("data"),
             nb::sig("def execute_json(self, data: str | bytes | bytearray | memoryview) "
                     "-> dict[str, typing.Any] | None"),
             "Validate a JSON request body: what execute(loads(data)) answers, with Python\n"
             "objects made only of the members the fields read. None to fall back to Python.")
        .def("explain", &explain<false>, nb::arg("payload"),
             nb::sig("def explain(self, payload: dict[str, typing.Any]) -> Decline | None"),
             "None when execute(payload) answers; else a Decline: where and why it returns None.")
        .def("explain_json", &explain<true>, nb::arg("data"),
             nb::sig("def explain_json(self, data: str | bytes | bytearray | memoryview) "
                     "-> Decline | None"),
             "What explain(loads(data)) answers: None when execute_json(data) answers; else a\n"
             "Decline. Raises what loads raises for a body it refuses.")
        .def("stats", &stats, nb::sig("def stats(self) -> dict[str, typing.Any]"),
             "Counts since the plan was made or reset, as JSON-ready data: executes, answers,\n"
             "and declines, a list of {'path': [field names], 'reason': ..., 'count': n};\n"
             "a decline in a nested plan has the names down to its field, one outside any\n"
             "field the empty path.")
        .def("reset_stats", &FieldPlan::reset_stats, "Set every count of stats() to zero.")
        .def("__len__", &FieldPlan::size)
        .def("__repr__", &plan_repr, nb::sig("def __repr__(self) -> str"));
}

#undef TS_SIG
#undef TS_SIG_NO_BOUND
#undef TS_SIG_NONE
#undef TS_SIG_REQUIRED
#undef TS_ARG
#undef TS_ARG_NO_BOUND
#undef TS_ARG_NONE
#undef TS_ARG_REQUIRED

}  // namespace ts
