// The members of a parsed JSON object that a plan's fields read, for the
// validation core: execute_json validates straight from them (json_payload.cpp).
#pragma once

#include "field_plan.hpp"

#include <yyjson.h>

namespace ts {

// Each field's member of one object, found by key text with the last
// occurrence winning, as in the dict that loads would build.
class DocumentFields {
public:
    DocumentFields() noexcept = default;
    ~DocumentFields();
    DocumentFields(const DocumentFields &) = delete;
    DocumentFields &operator=(const DocumentFields &) = delete;

    // 1 when found, 0 when the plan's names cannot be matched by text (its
    // payload is then converted whole), -1 with an exception pending.
    int collect(FieldPlan &plan, yyjson_val *obj) noexcept;

    Presence presence(const CompiledField &, size_t i) const noexcept {
        yyjson_val *v = member(i);
        if (!v)
            return Presence::Missing;
        return yyjson_is_null(v) ? Presence::Null : Presence::Value;
    }

    // A member that presence() calls a value: as loads converts it and
    // execute validates it, with a nested plan's objects and a sequence
    // field's array validated from the document.
    CheckResult validate(const CompiledField &f, size_t i, PyObject **out,
                         std::vector<PyObject *> &hidden) noexcept;

    // Nothing Python code can reach was walked.
    bool confirm() const noexcept { return true; }

private:
    yyjson_val *member(size_t i) const noexcept { return slots_[slots_[i].slot].value; }
    bool shared(size_t i) const noexcept { return slots_[i].shared; }

    static int names_ready(FieldPlan &plan) noexcept;
    [[gnu::noinline]] static int make_names(FieldPlan &plan) noexcept;

    struct Slot {
        yyjson_val *value;    // for the first field of each name
        PyObject *converted;  // owned; made once for a name that fields share
        uint32_t slot;        // the first field with this field's name
        bool shared;
    };

    static constexpr size_t kInline = 16;
    Slot inline_[kInline];
    Slot *slots_ = inline_;
    size_t size_ = 0;
    bool converted_ = false;  // some slot holds a converted object
};

}  // namespace ts
