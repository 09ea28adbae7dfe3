// Row-plan records and the native plan class, used by row_plan.cpp only:
// declared here in the same shape as the field plan's.
#pragma once

#include "decline.hpp"
#include "plan.hpp"

#include <array>
#include <vector>

namespace ts {

// One compiled column; key and attr are strong references held until the
// plan dies.
struct CompiledColumn {
    Ref key;
    Ref attr;
    uint8_t code = 0;
    uint8_t flags = 0;

    // What the collector visits and clear_plan() drops (plan.hpp).
    static constexpr std::array kRefs{&CompiledColumn::key, &CompiledColumn::attr};
};

class RowPlan {
public:
    RowPlan() = default;
    RowPlan(const RowPlan &) = delete;
    RowPlan &operator=(const RowPlan &) = delete;
    ~RowPlan() { clear(); }

    // Both false with an exception pending; add() is refused while an
    // execute runs.
    bool set_model(PyObject *cls, PyObject *wrap, PyObject *name) noexcept;
    bool add(PyObject *key, PyObject *attr, int32_t code, int32_t flags) noexcept;

    // New list; or null with no exception (fall back); or null with one.
    // execute() counts in the stats, explain() records in trace.
    PyObject *execute(PyObject *rows) noexcept;
    PyObject *explain(PyObject *rows, Trace &trace) noexcept { return hydrate(rows, trace); }

    // As FieldPlan's, by column key.
    PyObject *stats() const noexcept;
    void reset_stats() noexcept;

    size_t size() const noexcept { return columns_.size(); }
    bool executing() const noexcept { return executing_ != 0; }
    const std::vector<CompiledColumn> &records() const noexcept { return columns_; }
    // Borrowed; null until set_model().
    PyObject *model_name() const noexcept { return model_name_.get(); }

    // Drops every record and held reference (cycle collection: a model
    // class often holds its own plan).
    void clear() noexcept { clear_plan(*this, columns_, snapshot_keys_); }

private:
    PyObject *hydrate(PyObject *rows, Trace &trace) noexcept;
    bool fill_row(PyObject *row, PyObject *dict, PyObject *snap, Ref &fk_kwargs,
                  Trace &trace) noexcept;
    PyObject *wrap_fk(PyObject *attr, PyObject *value, Ref &fk_kwargs) noexcept;
    bool holds_fk_keywords(PyObject *kwargs, PyObject *attr) const noexcept;

    std::vector<CompiledColumn> columns_;
    Ref model_cls_;
    Ref model_new_;
    Ref related_not_loaded_;
    Ref model_name_;
    // Interned by set_model().
    Ref values_attr_key_;
    Ref field_name_key_;
    Ref owner_model_name_key_;
    // The snapshot's keys: attrs in column order.
    KeyTemplate snapshot_keys_;
    uint32_t executing_ = 0;
    uint64_t executes_ = 0;
    uint64_t answers_ = 0;
    DeclineCounts declines_;

public:
    // What the collector visits and clear_plan() drops besides the records'.
    static constexpr std::array kRefs{&RowPlan::model_cls_, &RowPlan::model_new_,
                                      &RowPlan::related_not_loaded_, &RowPlan::model_name_};
};

// RowPlan's checks (plan_checks.cpp): a PlanWarning for a code that the row
// converter never handles and for a model class whose instances have no
// attribute dict. False with an exception pending.
bool vet_column(PyObject *key, int32_t code, int32_t flags) noexcept;
bool vet_model(PyObject *cls, PyObject *model_new) noexcept;

// repr(): a new str with one line per column, or null with an exception
// pending (plan_repr.cpp).
PyObject *describe(const RowPlan &plan) noexcept;

}  // namespace ts
