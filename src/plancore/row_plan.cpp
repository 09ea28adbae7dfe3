// RowPlan: turns row dicts into model instances without running __init__,
// converting each column value with the row converter.
#include "row_plan.hpp"

#include <utility>

namespace ts {

namespace {

constexpr const char kRefusal[] = "RowPlan cannot be changed while execute is running";

// The attribute dict of a fresh instance, or null with an exception pending.
// A class (whose namespace the type attribute cache mirrors) or an object
// whose dict is not a plain dict is treated as having no attribute dict.
PyObject *instance_dict(PyObject *inst) noexcept {
    if (!PyType_Check(inst)) {
        PyObject *dict = PyObject_GenericGetDict(inst, nullptr);
        if (!dict || PyDict_CheckExact(dict))
            return dict;
        Py_DECREF(dict);
    }
    PyErr_SetString(PyExc_AttributeError, "This object has no __dict__");
    return nullptr;
}

bool intern_into(Ref &field, const char *text) noexcept {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s)
        return false;
    field.reset(s);
    return true;
}

}  // namespace

bool RowPlan::set_model(PyObject *cls, PyObject *wrap, PyObject *name) noexcept {
    if (refuse_while_executing(executing_, kRefusal))
        return false;
    // Looked up first: a class without a usable __new__ leaves the plan as it was.
    Ref model_new(PyObject_GetAttrString(cls, "__new__"));
    if (!model_new || !vet_model(cls, model_new.get()))
        return false;
    Ref values_key, field_key, owner_key;
    if (!intern_into(values_key, "_original_values") || !intern_into(field_key, "field_name") ||
        !intern_into(owner_key, "owner_model_name"))
        return false;
    // All members change before any old value is released: a release may
    // run Python code that uses this plan.
    Ref cls_ref = Ref::borrow(cls), wrap_ref = Ref::borrow(wrap), name_ref = Ref::borrow(name);
    std::swap(model_cls_, cls_ref);
    std::swap(model_new_, model_new);
    std::swap(related_not_loaded_, wrap_ref);
    std::swap(model_name_, name_ref);
    std::swap(values_attr_key_, values_key);
    std::swap(field_name_key_, field_key);
    std::swap(owner_model_name_key_, owner_key);
    return true;
}

bool RowPlan::add(PyObject *key, PyObject *attr, int32_t code, int32_t flags) noexcept {
    if (refuse_while_executing(executing_, kRefusal) || !vet_column(key, code, flags) ||
        !room_for_one(columns_) || !snapshot_keys_.extend(attr))
        return false;
    columns_.push_back(  // no reallocation, cannot throw
        CompiledColumn{Ref::borrow(key), Ref::borrow(attr), low_byte(code), low_byte(flags)});
    return true;
}

/*=== Hydration ===*/

// The keyword dict exactly as wrap_fk() fills it: these two entries, by
// identity and in this order. Runs no Python code.
bool RowPlan::holds_fk_keywords(PyObject *kwargs, PyObject *attr) const noexcept {
    if (PyDict_GET_SIZE(kwargs) != 2)
        return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    return PyDict_Next(kwargs, &pos, &k, &v) && k == field_name_key_.get() && v == attr &&
           PyDict_Next(kwargs, &pos, &k, &v) && k == owner_model_name_key_.get() &&
           v == model_name_.get();
}

// related_not_loaded(value, field_name=attr, owner_model_name=model_name). The
// keyword dict is reused across calls only while no callee keeps it (as
// functools.partial does): a kept dict must not change under its holder. A
// callee may also reach it (gc.get_referrers()) and change it in place.
// Between calls it is kept from the collector, which from 3.14 tracks every
// dict: Python code run meanwhile (a converter, __new__) must not find it.
PyObject *RowPlan::wrap_fk(PyObject *attr, PyObject *value, Ref &fk_kwargs) noexcept {
    if (!fk_kwargs) {
        fk_kwargs.reset(PyDict_New());
        if (!fk_kwargs)
            return nullptr;
        PyObject_GC_UnTrack(fk_kwargs.get());
    }
    if (PyDict_SetItem(fk_kwargs.get(), field_name_key_.get(), attr) < 0 ||
        PyDict_SetItem(fk_kwargs.get(), owner_model_name_key_.get(), model_name_.get()) < 0)
        return nullptr;
    compat::keep_untracked(fk_kwargs.get());  // a model name that is no str
    Ref args(PyTuple_Pack(1, value));
    if (!args)
        return nullptr;
    PyObject *wrapped = PyObject_Call(related_not_loaded_.get(), args.get(), fk_kwargs.get());
    if (Py_REFCNT(fk_kwargs.get()) != 1 || !holds_fk_keywords(fk_kwargs.get(), attr)) {
        // Its holder's now, and maybe in a cycle.
        if (!PyObject_GC_IsTracked(fk_kwargs.get()))
            PyObject_GC_Track(fk_kwargs.get());
        fk_kwargs.reset();
    }
    return wrapped;
}

namespace {

// The column where a row declines, and why; a pending exception is taken,
// or left pending when it is not one to discard (errors.hpp).
[[gnu::noinline]] bool declined_at(Trace &trace, uint32_t column, PyObject *key,
                                   Reason r) noexcept {
    if (trace.note_raised(r)) {
        trace.in_field(column);
        trace.step(key);
    }
    return false;
}

}  // namespace

// False when the row cannot be handled here: noted in trace with no
// exception left pending, or with one that must reach the caller.
bool RowPlan::fill_row(PyObject *row, PyObject *dict, PyObject *snap, Ref &fk_kwargs,
                       Trace &trace) noexcept {
    KeyWalk keys(row);
    for (const CompiledColumn &col : columns_) {
        // Only a decline needs the index.
        auto c = [&] { return static_cast<uint32_t>(&col - columns_.data()); };
        PyObject *found = keys.find(row, col.key.get());
        if (!found)
            return declined_at(trace, c(), col.key.get(), Reason::Missing);
        Ref value;
        if (found == Py_None) {
            value = Ref::borrow(Py_None);
        } else {
            // Held: converters and wrappers run Python code that may drop it from the row.
            Ref raw = Ref::borrow(found);
            value.reset(convert_row_value(col.code, raw.get()));
            if (!value)
                return declined_at(trace, c(), col.key.get(),
                                   row_converts(col.code) ? Reason::Convert : Reason::Unsupported);
            if (has_flag(col.flags, ColumnFlags::FK_WRAP)) {
                value.reset(wrap_fk(col.attr.get(), value.get(), fk_kwargs));
                if (!value)
                    return declined_at(trace, c(), col.key.get(), Reason::RelatedNotLoaded);
            }
        }
        if (PyDict_SetItem(dict, col.attr.get(), value.get()) < 0 ||
            PyDict_SetItem(snap, col.attr.get(), value.get()) < 0)
            return declined_at(trace, c(), col.key.get(), Reason::Attribute);
        compat::keep_untracked(snap);  // see hydrate()
    }
    if (!keys.confirm(row)) {
        trace.note(Reason::Changed);
        return false;
    }
    return true;
}

PyObject *RowPlan::execute(PyObject *rows) noexcept {
    Trace trace;
    PyObject *result = hydrate(rows, trace);
    // Not counted at all when an exception not to discard stopped it.
    if (!result && !may_discard()) [[unlikely]]
        return nullptr;
    ++executes_;
    if (result) [[likely]]
        ++answers_;
    else if (!PyErr_Occurred())
        declines_.add(trace);
    return result;
}

PyObject *RowPlan::stats() const noexcept {
    // A column's path is its key; a decline outside any column has none.
    return declines_.report(executes_, answers_, [this](const uint32_t *path, size_t depth) {
        if (depth == 0 || path[0] >= columns_.size())
            return PyTuple_New(0);
        return PyTuple_Pack(1, columns_[path[0]].key.get());
    });
}

void RowPlan::reset_stats() noexcept {
    executes_ = answers_ = 0;
    declines_.clear();
}

namespace {

// A decline of the whole batch or of row i (i < 0: of the batch); a pending
// exception as for declined_at().
[[gnu::noinline]] PyObject *batch_declined(Trace &trace, Py_ssize_t i, Reason r) noexcept {
    if (trace.note_raised(r) && i >= 0)
        trace.step_index(i);
    return nullptr;
}

}  // namespace

PyObject *RowPlan::hydrate(PyObject *rows, Trace &trace) noexcept {
    if (!PyList_CheckExact(rows))
        return batch_declined(trace, -1, Reason::Type);
    const Py_ssize_t n = PyList_GET_SIZE(rows);
    Ref result(PyList_New(n));
    if (!result || n == 0)
        return result.release();
    // Its slots fill one by one while Python code runs; untracked, the
    // collector cannot hand the half-filled list to that code.
    PyObject_GC_UnTrack(result.get());

    CountGuard executing(executing_);
    Ref fk_kwargs;
    PyObject *tmpl = snapshot_keys_.get();
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Python code run for earlier rows may have resized the list.
        if (PyList_GET_SIZE(rows) != n)
            return batch_declined(trace, -1, Reason::Changed);
        Ref row = Ref::borrow(PyList_GET_ITEM(rows, i));
        if (!PyDict_Check(row.get()))
            return batch_declined(trace, i, Reason::Type);
        if (!model_new_) [[unlikely]] {
            PyErr_SetString(PyExc_RuntimeError, "RowPlan.execute called before set_model");
            return nullptr;
        }
        Ref inst(PyObject_CallOneArg(model_new_.get(), model_cls_.get()));
        if (!inst)
            return nullptr;
        Ref dict(instance_dict(inst.get()));
        if (!dict)
            return nullptr;
        // The snapshot is kept from the collector while converters and
        // wrappers run, as from 3.14 it tracks every dict: Python code must
        // not find it half filled. Complete, it goes to the instance.
        Ref snap(tmpl ? PyDict_Copy(tmpl) : PyDict_New());
        if (!snap)
            return nullptr;
        PyObject_GC_UnTrack(snap.get());
        if (!fill_row(row.get(), dict.get(), snap.get(), fk_kwargs, trace)) {
            if (!PyErr_Occurred())
                trace.step_index(i);
            return nullptr;
        }
        if (!PyObject_GC_IsTracked(snap.get()))
            PyObject_GC_Track(snap.get());
        if (PyObject_SetAttr(inst.get(), values_attr_key_.get(), snap.get()) < 0)
            return batch_declined(trace, i, Reason::OriginalValues);
        PyList_SET_ITEM(result.get(), i, inst.release());
    }
    if (PyList_GET_SIZE(rows) != n)
        return batch_declined(trace, -1, Reason::Changed);
    PyObject_GC_Track(result.get());
    return result.release();
}

/*=== Python binding ===*/

namespace {

void set_model(RowPlan &plan, nb::handle model_cls, nb::handle related_not_loaded,
               nb::handle model_name) {
    if (!plan.set_model(model_cls.ptr(), related_not_loaded.ptr(), model_name.ptr()))
        throw nb::python_error();
}

void add_column(RowPlan &plan, nb::handle key, nb::handle attr, int32_t code, int32_t flags) {
    if (!plan.add(key.ptr(), attr.ptr(), code, flags))
        throw nb::python_error();
}

nb::object execute(RowPlan &plan, nb::handle rows) {
    if (PyObject *result = plan.execute(rows.ptr()))
        return nb::steal(result);
    if (PyErr_Occurred())
        throw nb::python_error();
    return nb::none();
}

nb::object explain(RowPlan &plan, nb::handle rows) {
    Explanation detail;
    Trace trace;
    trace.detail = &detail;
    if (PyObject *result = plan.explain(rows.ptr(), trace)) {
        Py_DECREF(result);
        return nb::none();
    }
    if (!PyErr_Occurred()) {
        if (PyObject *record = make_decline(trace))
            return nb::steal(record);
    }
    throw nb::python_error();
}

nb::object stats(const RowPlan &plan) {
    PyObject *out = plan.stats();
    if (!out)
        throw nb::python_error();
    return nb::steal(out);
}

// repr() at the binding boundary; the text is made in plan_repr.cpp.
nb::object plan_repr(const RowPlan &plan) {
    PyObject *text = describe(plan);
    if (!text)
        throw nb::python_error();
    return nb::steal(text);
}

}  // namespace

void register_row_plan(nb::module_ &m) {
    // The class is made once per process; later module objects share it.
    if (nb::handle existing = nb::type<RowPlan>()) {
        m.attr("RowPlan") = existing;
        return;
    }
    nb::class_<RowPlan>(m, "RowPlan", nb::type_slots(PlanCollector<RowPlan>::slots),
                        "A compiled plan that hydrates model instances from database rows:\n"
                        "set_model(), one add() per column, then execute(rows). execute returns\n"
                        "the instances, or None to leave the batch to the Python hydration.")
        .def(nb::init<>())
        .def("set_model", &set_model, nb::arg("model_cls"), nb::arg("related_not_loaded"),
             nb::arg("model_name"),
             nb::sig("def set_model(self, model_cls: type, related_not_loaded: "
                     "collections.abc.Callable[..., typing.Any], model_name: str) -> None"))
        .def("add", &add_column, nb::arg("key"), nb::arg("attr"), nb::arg("code"), nb::arg("flags"),
             nb::sig("def add(self, key: str, attr: str, code: int, flags: int) -> None"))
        .def("execute", &execute, nb::arg("rows"),
             nb::sig(
                 "def execute(self, rows: list[dict[str, typing.Any]]) -> list[typing.Any] | None"),
             "Hydrate a list of row dicts. Returns None to fall back to Python.")
        .def("explain", &explain, nb::arg("rows"),
             nb::sig("def explain(self, rows: list[dict[str, typing.Any]]) -> Decline | None"),
             "None when execute(rows) answers; else a Decline: where and why it returns None.")
        .def("stats", &stats, nb::sig("def stats(self) -> dict[str, typing.Any]"),
             "Counts since the plan was made or reset, as JSON-ready data: executes, answers,\n"
             "and declines, a list of {'path': [column key], 'reason': ..., 'count': n};\n"
             "a decline outside any column has the empty path.")
        .def("reset_stats", &RowPlan::reset_stats, "Set every count of stats() to zero.")
        .def("__len__", &RowPlan::size)
        .def("__repr__", &plan_repr, nb::sig("def __repr__(self) -> str"));
}

}  // namespace ts
