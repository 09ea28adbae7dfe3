// FieldPlan.execute_json: the payload that loads would build, less the
// members that no field reads, made straight from the parsed document and
// then validated by execute. Where the plan or the document is one this
// cannot mirror, the whole document is converted as loads converts it.
#include "../json/container_stack.hpp"
#include "../json/document.hpp"
#include "../json/reader.hpp"
#include "field_plan.hpp"

#include <cstdlib>
#include <cstring>

namespace ts {

namespace {

// Nested plans below this depth get pruned payloads too; deeper values are
// converted whole, which answers the same.
constexpr unsigned kMaxPrunedLevels = 64;

// The member of an object that each field reads, the first few inline.
class FoundMembers {
public:
    FoundMembers() noexcept = default;
    FoundMembers(const FoundMembers &) = delete;
    FoundMembers &operator=(const FoundMembers &) = delete;
    ~FoundMembers() {
        if (slots_ != inline_)
            std::free(slots_);
    }

    // n null slots; false with MemoryError pending.
    bool reset(size_t n) noexcept {
        if (n > kInline) {
            slots_ = static_cast<yyjson_val **>(std::malloc(n * sizeof(yyjson_val *)));
            if (!slots_) {
                slots_ = inline_;
                PyErr_NoMemory();
                return false;
            }
        }
        std::memset(slots_, 0, n * sizeof(yyjson_val *));
        return true;
    }

    yyjson_val *&operator[](size_t i) noexcept { return slots_[i]; }

private:
    static constexpr size_t kInline = 32;
    yyjson_val *inline_[kInline];
    yyjson_val **slots_ = inline_;
};

inline bool same_text(const NameText &name, const char *text, size_t length) noexcept {
    return name.length == length && std::memcmp(name.text, text, length) == 0;
}

}  // namespace

class JsonPayload {
public:
    // New reference to the payload of `plan` from the object `obj`, or null
    // with an exception set.
    static PyObject *build(FieldPlan &plan, yyjson_val *obj, unsigned level) noexcept;

private:
    static PyObject *member(const CompiledField &f, yyjson_val *v, unsigned level) noexcept;
    static PyObject *list_of_payloads(FieldPlan &plan, yyjson_val *arr, unsigned level) noexcept;
    static int names_ready(FieldPlan &plan) noexcept;
    [[gnu::noinline]] static int make_names(FieldPlan &plan) noexcept;
};

// 1 when every name has its text, 0 when some name cannot be matched by
// text (the plan's payloads are then converted whole), -1 with an
// exception pending.
inline int JsonPayload::names_ready(FieldPlan &plan) noexcept {
    const std::vector<CompiledField> &fields = plan.fields_;
    std::vector<NameText> &names = plan.json_names_;
    if (names.size() == fields.size()) [[likely]] {
        bool same = true;
        for (size_t i = 0; i < names.size(); ++i)
            same &= names[i].name == fields[i].name.get();
        if (same) [[likely]]
            return plan.json_names_usable_ ? 1 : 0;
    }
    return make_names(plan);
}

// Called with the plan's executing count held, so that no record comes or
// goes while a name's text is made. Made aside and swapped in: Python code
// run by a collection may call execute_json on the plan meanwhile.
int JsonPayload::make_names(FieldPlan &plan) noexcept {
    const std::vector<CompiledField> &fields = plan.fields_;
    std::vector<NameText> names;
    if (!reserve_room(names, fields.size()))
        return -1;
    bool usable = true;
    for (size_t i = 0; i < fields.size(); ++i) {
        PyObject *name = fields[i].name.get();
        NameText t{name, nullptr, 0, static_cast<uint32_t>(i), false};
        // A subclass may compare by Python code; text that is no UTF-8 (lone
        // surrogates) is given up on as well.
        if (usable && PyUnicode_CheckExact(name)) {
            Py_ssize_t n;
            t.text = PyUnicode_AsUTF8AndSize(name, &n);  // kept by the str
            if (t.text) {
                t.length = static_cast<size_t>(n);
                for (size_t j = 0; j < i; ++j) {
                    if (same_text(names[j], t.text, t.length)) {
                        t.slot = names[j].slot;
                        t.shared = names[t.slot].shared = true;
                        break;
                    }
                }
            } else {
                if (!PyErr_ExceptionMatches(PyExc_UnicodeError))
                    return -1;
                PyErr_Clear();
                usable = false;
            }
        } else {
            usable = false;
        }
        names.push_back(t);  // reserved
    }
    plan.json_names_.swap(names);
    plan.json_names_usable_ = usable;
    return usable ? 1 : 0;
}

PyObject *JsonPayload::build(FieldPlan &plan, yyjson_val *obj, unsigned level) noexcept {
    // No record comes or goes while Python code run by an allocation's
    // collection could reach the plan.
    CountGuard walking(plan.executing_);
    int ready = names_ready(plan);
    if (ready <= 0)
        return ready < 0 ? nullptr : json::convert_document(obj);
    const std::vector<CompiledField> &fields = plan.fields_;
    const NameText *names = plan.json_names_.data();
    const size_t n = fields.size();

    // A later member of the same name replaces an earlier one, as in a dict.
    FoundMembers found;
    if (!found.reset(n))
        return nullptr;
    size_t next = 0;  // members usually come in field order
    yyjson_obj_iter it;
    yyjson_obj_iter_init(obj, &it);
    for (yyjson_val *key; (key = yyjson_obj_iter_next(&it));) {
        const char *text = yyjson_get_str(key);
        size_t length = yyjson_get_len(key);
        size_t hit = n;
        if (next < n && same_text(names[next], text, length)) [[likely]] {
            hit = next;
        } else {
            for (size_t j = 0; j < n; ++j) {
                if (same_text(names[j], text, length)) {
                    hit = j;
                    break;
                }
            }
        }
        if (hit < n) {
            found[names[hit].slot] = yyjson_obj_iter_get_val(key);
            next = hit + 1;
        }
    }

    // Copied from the key template where there is one, at its final size
    // with every name in place. Kept from the collector, as are the lists of
    // payloads: only the walk and the validation see them, no result holds
    // them, and they go with the top payload, so they are in no cycle and
    // collections need not visit them.
    PyObject *keys = plan.result_keys_.get();
    Ref payload(keys ? PyDict_Copy(keys) : PyDict_New());
    if (!payload)
        return nullptr;
    PyObject_GC_UnTrack(payload.get());
    for (size_t i = 0; i < n; ++i) {
        if (!found[i]) {
            if (keys && PyDict_DelItem(payload.get(), fields[i].name.get()) < 0)
                return nullptr;
            continue;
        }
        // A value read by two fields is converted whole: each may prune it
        // differently.
        Ref value(names[i].shared ? json::convert_document(found[i])
                                  : member(fields[i], found[i], level));
        if (!value || PyDict_SetItem(payload.get(), fields[i].name.get(), value.get()) < 0)
            return nullptr;
        compat::keep_untracked(payload.get());
    }
    return payload.release();
}

// A member as loads converts it, except that objects validated by a nested
// plan become that plan's payloads.
inline PyObject *JsonPayload::member(const CompiledField &f, yyjson_val *v,
                                     unsigned level) noexcept {
    if (f.type() != TypeCode::NESTED || !f.nested || level >= kMaxPrunedLevels ||
        f.kind() == ContainerKind::DICT) [[likely]]
        return json::convert_document(v);
    if (f.kind() == ContainerKind::NONE)
        return yyjson_is_obj(v) ? build(*f.nested, v, level + 1) : json::convert_document(v);
    return yyjson_is_arr(v) ? list_of_payloads(*f.nested, v, level + 1) : json::convert_document(v);
}

// An array whose objects are payloads of `plan`.
[[gnu::noinline]] PyObject *JsonPayload::list_of_payloads(FieldPlan &plan, yyjson_val *arr,
                                                          unsigned level) noexcept {
    Ref list(PyList_New(static_cast<Py_ssize_t>(yyjson_arr_size(arr))));
    if (!list)
        return nullptr;
    PyObject_GC_UnTrack(list.get());
    yyjson_arr_iter it;
    yyjson_arr_iter_init(arr, &it);
    Py_ssize_t i = 0;
    for (yyjson_val *v; (v = yyjson_arr_iter_next(&it)); ++i) {
        PyObject *item = yyjson_is_obj(v) ? build(plan, v, level) : json::convert_document(v);
        if (!item)
            return nullptr;
        PyList_SET_ITEM(list.get(), i, item);  // steals
    }
    return list.release();
}

CheckResult FieldPlan::execute_json(PyObject *data, PyObject **out) noexcept {
    yyjson_doc *doc = json::read_document(data);
    if (!doc)
        return CheckResult::Error;
    yyjson_val *root = yyjson_doc_get_root(doc);
    // Only a document that loads converts without an error can lose
    // members: the error would be raised for them too.
    PyObject *payload = yyjson_is_obj(root) && compat::yy_converts_plainly<json::kMaxDepth>(doc)
                            ? JsonPayload::build(*this, root, 0)
                            : json::convert_document(root);
    yyjson_doc_free(doc);
    if (!payload)
        return CheckResult::Error;
    Ref held(payload);
    return execute(payload, out);
}

}  // namespace ts
