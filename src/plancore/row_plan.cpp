// RowPlan: turns row dicts into model instances without running __init__,
// converting each column value with the row converter.
#include "plancore.hpp"

#include <new>
#include <utility>
#include <vector>

namespace ts {

struct CompiledColumn {
    Ref key;
    Ref attr;
    uint8_t code;
    uint8_t flags;
};

class RowPlan {
public:
    RowPlan() = default;
    RowPlan(const RowPlan &) = delete;
    RowPlan &operator=(const RowPlan &) = delete;
    ~RowPlan();

    // Both return false with an exception pending.
    bool set_model(PyObject *cls, PyObject *wrap, PyObject *name) noexcept;
    bool add(PyObject *key, PyObject *attr, int32_t code, int32_t flags) noexcept;

    // New list; or null with no exception (fall back); or null with one.
    PyObject *hydrate(PyObject *rows) noexcept;

    size_t size() const noexcept { return columns_.size(); }

    // Cycle collector support: a model class often holds its own plan.
    int traverse(visitproc visit, void *arg) const noexcept;
    bool executing() const noexcept { return executing_ != 0; }
    void release_all() noexcept;

private:
    bool refuse_if_executing() const noexcept;
    PyObject *build_snapshot_template() const noexcept;
    bool fill_row(PyObject *row, PyObject *dict, PyObject *snap, Ref &fk_kwargs) noexcept;
    PyObject *wrap_fk(PyObject *attr, PyObject *value, Ref &fk_kwargs) noexcept;
    bool holds_fk_keywords(PyObject *kwargs, PyObject *attr) const noexcept;

    std::vector<CompiledColumn> columns_;
    Ref model_cls_;
    Ref model_new_;
    Ref related_not_loaded_;
    Ref model_name_;
    Ref values_attr_key_;
    Ref field_name_key_;
    Ref owner_model_name_key_;
    // Built by the first hydrate() after a change of columns; never exposed,
    // not even to the collector (see traverse()).
    Ref snapshot_template_;
    // Python code called from hydrate() may reach this plan again; changes
    // are refused while any hydrate() is under way.
    uint32_t executing_ = 0;
};

namespace {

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

RowPlan::~RowPlan() { release_all(); }

void RowPlan::release_all() noexcept {
    // Moved out first: a release may run Python code that uses this plan.
    std::vector<CompiledColumn> columns;
    columns.swap(columns_);
    Ref refs[] = {std::move(model_cls_),      std::move(model_new_),
                  std::move(related_not_loaded_), std::move(model_name_),
                  std::move(values_attr_key_), std::move(field_name_key_),
                  std::move(owner_model_name_key_), std::move(snapshot_template_)};
    columns.clear();
    for (Ref &r : refs)
        r.reset();
}

int RowPlan::traverse(visitproc visit, void *arg) const noexcept {
    for (const CompiledColumn &col : columns_) {
        Py_VISIT(col.key.get());
        Py_VISIT(col.attr.get());
    }
    Py_VISIT(model_cls_.get());
    Py_VISIT(model_new_.get());
    Py_VISIT(related_not_loaded_.get());
    Py_VISIT(model_name_.get());
    // snapshot_template_ is left out: it holds only str keys and None, so it
    // is in no cycle, and gc.get_referents() must not hand it to Python code.
    return 0;
}

bool RowPlan::refuse_if_executing() const noexcept {
    if (executing_ == 0)
        return false;
    PyErr_SetString(PyExc_RuntimeError, "RowPlan cannot be changed while execute is running");
    return true;
}

bool RowPlan::set_model(PyObject *cls, PyObject *wrap, PyObject *name) noexcept {
    if (refuse_if_executing())
        return false;
    // Looked up first: a class without a usable __new__ leaves the plan as it was.
    Ref model_new(PyObject_GetAttrString(cls, "__new__"));
    if (!model_new)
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
    if (refuse_if_executing())
        return false;
    try {
        if (columns_.size() == columns_.capacity())
            columns_.reserve(columns_.empty() ? 8 : 2 * columns_.size());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return false;
    }
    columns_.push_back(
        CompiledColumn{Ref::borrow(key), Ref::borrow(attr), low_byte(code), low_byte(flags)});
    Ref stale = std::move(snapshot_template_);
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
PyObject *RowPlan::wrap_fk(PyObject *attr, PyObject *value, Ref &fk_kwargs) noexcept {
    if (!fk_kwargs) {
        fk_kwargs.reset(PyDict_New());
        if (!fk_kwargs)
            return nullptr;
    }
    if (PyDict_SetItem(fk_kwargs.get(), field_name_key_.get(), attr) < 0 ||
        PyDict_SetItem(fk_kwargs.get(), owner_model_name_key_.get(), model_name_.get()) < 0)
        return nullptr;
    Ref args(PyTuple_Pack(1, value));
    if (!args)
        return nullptr;
    PyObject *wrapped = PyObject_Call(related_not_loaded_.get(), args.get(), fk_kwargs.get());
    if (Py_REFCNT(fk_kwargs.get()) != 1 || !holds_fk_keywords(fk_kwargs.get(), attr))
        fk_kwargs.reset();
    return wrapped;
}

// False when the row cannot be handled here; any exception is the caller's
// to discard.
bool RowPlan::fill_row(PyObject *row, PyObject *dict, PyObject *snap, Ref &fk_kwargs) noexcept {
    KeyWalk keys;
    for (const CompiledColumn &col : columns_) {
        PyObject *found = keys.find(row, col.key.get());
        if (!found)
            return false;
        Ref value;
        if (found == Py_None) {
            value = Ref::borrow(Py_None);
        } else {
            // Held: converters and wrappers run Python code that may drop it from the row.
            Ref raw = Ref::borrow(found);
            value.reset(convert_row_value(col.code, raw.get()));
            if (!value)
                return false;
            if (has_flag(col.flags, ColumnFlags::FK_WRAP)) {
                value.reset(wrap_fk(col.attr.get(), value.get(), fk_kwargs));
                if (!value)
                    return false;
            }
        }
        if (PyDict_SetItem(dict, col.attr.get(), value.get()) < 0 ||
            PyDict_SetItem(snap, col.attr.get(), value.get()) < 0)
            return false;
    }
    return keys.confirm(row);
}

// Every attr in column order, mapped to None. Copying it gives each snapshot
// its final size at once instead of growing it column by column. Only exact
// str attrs qualify: another key's hash may differ between the template and
// the row's store, leaving a stray entry. Null with nothing pending when some
// attr does not qualify; null with an exception when memory runs out.
PyObject *RowPlan::build_snapshot_template() const noexcept {
    Ref tmpl(PyDict_New());
    if (!tmpl)
        return nullptr;
    for (const CompiledColumn &col : columns_) {
        if (!PyUnicode_CheckExact(col.attr.get()))
            return nullptr;
        if (PyDict_SetItem(tmpl.get(), col.attr.get(), Py_None) < 0) {
            PyErr_Clear();
            return nullptr;
        }
    }
    return tmpl.release();
}

PyObject *RowPlan::hydrate(PyObject *rows) noexcept {
    if (!PyList_CheckExact(rows))
        return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(rows);
    Ref result(PyList_New(n));
    if (!result || n == 0)
        return result.release();
    // Its slots fill one by one while Python code runs; untracked, the
    // collector cannot hand the half-filled list to that code.
    PyObject_GC_UnTrack(result.get());

    ExecutingGuard executing(executing_);
    Ref fk_kwargs;
    if (!snapshot_template_) {
        snapshot_template_.reset(build_snapshot_template());
        if (!snapshot_template_ && PyErr_Occurred())
            return nullptr;
    }
    PyObject *tmpl = snapshot_template_.get();
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Python code run for earlier rows may have resized the list.
        if (PyList_GET_SIZE(rows) != n)
            return nullptr;
        Ref row = Ref::borrow(PyList_GET_ITEM(rows, i));
        if (!PyDict_Check(row.get()))
            return nullptr;
        if (NB_UNLIKELY(!model_new_)) {
            PyErr_SetString(PyExc_RuntimeError, "RowPlan.execute called before set_model");
            return nullptr;
        }
        Ref inst(PyObject_CallOneArg(model_new_.get(), model_cls_.get()));
        if (!inst)
            return nullptr;
        Ref dict(instance_dict(inst.get()));
        if (!dict)
            return nullptr;
        Ref snap(tmpl ? PyDict_Copy(tmpl) : PyDict_New());
        if (!snap)
            return nullptr;
        if (!fill_row(row.get(), dict.get(), snap.get(), fk_kwargs) ||
            PyObject_SetAttr(inst.get(), values_attr_key_.get(), snap.get()) < 0) {
            PyErr_Clear();
            return nullptr;
        }
        PyList_SET_ITEM(result.get(), i, inst.release());
    }
    if (PyList_GET_SIZE(rows) != n)
        return nullptr;
    PyObject_GC_Track(result.get());
    return result.release();
}

/*=== Python binding ===*/

namespace {

int row_plan_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self))
        return 0;
    return nb::inst_ptr<RowPlan>(self)->traverse(visit, arg);
}

int row_plan_clear(PyObject *self) {
    // A plan in the middle of execute is reachable from its caller and never
    // garbage; keep its members regardless.
    if (nb::inst_ready(self)) {
        RowPlan *p = nb::inst_ptr<RowPlan>(self);
        if (!p->executing())
            p->release_all();
    }
    return 0;
}

PyType_Slot row_plan_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void *>(row_plan_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(row_plan_clear)},
    {0, nullptr},
};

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
    if (PyObject *result = plan.hydrate(rows.ptr()))
        return nb::steal(result);
    if (PyErr_Occurred())
        throw nb::python_error();
    return nb::none();
}

}  // namespace

void register_row_plan(nb::module_ &m) {
    // The class is made once per process; later module objects share it.
    if (nb::handle existing = nb::type<RowPlan>()) {
        m.attr("RowPlan") = existing;
        return;
    }
    nb::class_<RowPlan>(m, "RowPlan", nb::type_slots(row_plan_slots))
        .def(nb::init<>())
        .def("set_model", &set_model, nb::arg("model_cls"), nb::arg("related_not_loaded"),
             nb::arg("model_name"),
             nb::sig("def set_model(self, model_cls: type, related_not_loaded: "
                     "collections.abc.Callable[..., typing.Any], model_name: str) -> None"))
        .def("add", &add_column, nb::arg("key"), nb::arg("attr"), nb::arg("code"),
             nb::arg("flags"),
             nb::sig("def add(self, key: str, attr: str, code: int, flags: int) -> None"))
        .def("execute", &execute, nb::arg("rows"),
             nb::sig("def execute(self, rows: list[dict[str, typing.Any]]) -> list[typing.Any] | None"),
             "Hydrate a list of row dicts. Returns None to fall back to Python.")
        .def("__len__", &RowPlan::size);
}

}  // namespace ts
