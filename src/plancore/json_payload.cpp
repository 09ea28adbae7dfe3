// FieldPlan.execute_json: each field's member found in the parsed document
// by key text and validated from there, so that only what the fields read
// becomes Python objects and no payload dict is made. Where the plan or the
// document is one this cannot mirror, the whole document is converted as
// loads converts it and validated as execute validates it.
#include "json_payload.hpp"

#include "../common/native_alloc.hpp"
#include "../json/container_stack.hpp"
#include "../json/document.hpp"
#include "../json/reader.hpp"
#include "rules.hpp"

#include <cstdlib>
#include <cstring>

namespace ts {

namespace {

inline bool same_text(const NameText &name, const char *text, size_t length) noexcept {
    if (name.length != length)
        return false;
    // Most names are short: byte by byte costs less than the call.
    if (length > 16)
        return std::memcmp(name.text, text, length) == 0;
    for (size_t i = 0; i < length; ++i) {
        if (name.text[i] != text[i])
            return false;
    }
    return true;
}

// A nested plan's object, validated from the document as validate() would
// validate the dict that loads makes of it; other values are that dict's.
inline bool from_document(const CompiledField &f, yyjson_val *v) noexcept {
    return f.type() == TypeCode::NESTED && f.nested && yyjson_is_obj(v);
}

// The element rule for one array element.
CheckResult validate_element_of(yyjson_val *v, const CompiledField &f, PyObject **out) noexcept {
    if (from_document(f, v))
        return f.nested->validate_document(v, out);
    Ref value(json::convert_document(v));
    if (!value)
        return CheckResult::Error;
    return validate_element(value.get(), f, out);
}

// A LIST, SET or TUPLE field's array: the list loads makes of it, as
// validate_present takes it, with each element straight from the document.
[[gnu::noinline]] CheckResult validate_array(yyjson_val *arr, const CompiledField &f,
                                             PyObject **out,
                                             std::vector<PyObject *> &hidden) noexcept {
    Ref items(PyList_New(static_cast<Py_ssize_t>(yyjson_arr_size(arr))));
    if (!items)
        return CheckResult::Error;
    // Its empty slots must stay out of reach of Python code run by the
    // element rules (gc.get_objects() would hand them out).
    PyObject_GC_UnTrack(items.get());
    yyjson_arr_iter it;
    yyjson_arr_iter_init(arr, &it);
    Py_ssize_t i = 0;
    for (yyjson_val *v; (v = yyjson_arr_iter_next(&it)); ++i) {
        PyObject *coerced = nullptr;
        CheckResult r = validate_element_of(v, f, &coerced);
        if (r != CheckResult::Ok) {
            if (r == CheckResult::Fallback)
                decline_at_index(i);
            return r;
        }
        PyList_SET_ITEM(items.get(), i, coerced);  // steals
    }
    return checked_items(finish_sequence(items.release(), f, out, hidden), f, out);
}

}  // namespace

/*=== Names ===*/

// 1 when every name has its text, 0 when some name cannot be matched by
// text (the plan's payloads are then converted whole), -1 with an
// exception pending.
inline int DocumentFields::names_ready(FieldPlan &plan) noexcept {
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
int DocumentFields::make_names(FieldPlan &plan) noexcept {
    const std::vector<CompiledField> &fields = plan.fields_;
    std::vector<NameText> names;
    if (!reserve_room(names, fields.size()))
        return -1;
    const uint64_t *key = cached_objects().name_hash_key;
    NameTable table;
    if (!table.reset(fields.size(), KeyedHash{{key[0], key[1]}})) {
        PyErr_NoMemory();
        return -1;
    }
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
                t.slot = table.add(t.text, t.length, t.slot);
                if (t.slot != i)
                    t.shared = names[t.slot].shared = true;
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
    if (!usable)
        table.clear();
    plan.json_names_.swap(names);
    plan.json_table_.swap(table);
    plan.json_names_usable_ = usable;
    return usable ? 1 : 0;
}

/*=== Members by name ===*/

DocumentFields::~DocumentFields() {
    for (size_t i = 0; converted_ && i < size_; ++i)
        Py_XDECREF(slots_[i].converted);
    if (slots_ != inline_)
        std::free(slots_);
}

int DocumentFields::collect(FieldPlan &plan, yyjson_val *obj) noexcept {
    const NameText *names;
    const NameTable *table;
    size_t n;
    {
        // No record comes or goes while Python code run by an allocation's
        // collection could reach the plan.
        CountGuard walking(plan.executing_);
        int ready = names_ready(plan);
        if (ready <= 0)
            return ready;
        names = plan.json_names_.data();
        table = &plan.json_table_;
        n = plan.json_names_.size();
    }
    // From here on no Python code runs until the walk is done.
    if (n > kInline) {
        slots_ = static_cast<Slot *>(native_malloc(n * sizeof(Slot)));
        if (!slots_) {
            slots_ = inline_;
            PyErr_NoMemory();
            return -1;
        }
    }
    size_ = n;
    for (size_t i = 0; i < n; ++i)
        slots_[i] = Slot{nullptr, nullptr, names[i].slot, names[i].shared};

    // A later member of the same name replaces an earlier one, as in a dict.
    // An object's keys are strings, each followed by its value.
    size_t next = 0;  // members usually come in field order
    yyjson_val *key = unsafe_yyjson_get_first(obj);
    for (size_t left = unsafe_yyjson_get_len(obj); left != 0;
         --left, key = unsafe_yyjson_get_next(key + 1)) {
        const char *text = unsafe_yyjson_get_str(key);
        size_t length = unsafe_yyjson_get_len(key);
        size_t hit;
        if (next < n && same_text(names[next], text, length)) [[likely]] {
            hit = next;
        } else {
            uint32_t found = table->find(text, length);
            if (found == NameTable::kNone)
                continue;
            hit = found;
        }
        slots_[names[hit].slot].value = key + 1;
        next = hit + 1;
    }
    return 1;
}

CheckResult DocumentFields::validate(const CompiledField &f, size_t i, PyObject **out,
                                     std::vector<PyObject *> &hidden) noexcept {
    yyjson_val *v = member(i);
    if (shared(i)) [[unlikely]] {
        // Fields of one name read one object, as they read the payload's
        // value.
        Slot &first = slots_[slots_[i].slot];
        if (!first.converted) {
            if (!(first.converted = json::convert_document(v)))
                return CheckResult::Error;
            converted_ = true;
        }
        return validate_present(first.converted, f, out, hidden);
    }
    switch (f.kind()) {
    case ContainerKind::NONE:
        if (from_document(f, v))
            return f.nested->validate_document(v, out);
        break;
    case ContainerKind::DICT:
        // Its members keep the first key's place and the last key's value:
        // the dict that loads makes has them so.
        break;
    default:
        if (yyjson_is_arr(v))
            return validate_array(v, f, out, hidden);
        break;
    }
    Ref value(json::convert_document(v));
    if (!value)
        return CheckResult::Error;
    return validate_present(value.get(), f, out, hidden);
}

CheckResult FieldPlan::execute_json(PyObject *data, PyObject **out) noexcept {
    yyjson_doc *doc = json::read_document(data);
    if (!doc)
        return raised_unwalked();
    yyjson_val *root = yyjson_doc_get_root(doc);
    // Only a document that loads converts without an error can lose
    // members: the error would be raised for them too.
    if (yyjson_is_obj(root) && compat::yy_converts_plainly<json::kMaxDepth>(doc)) [[likely]] {
        CheckResult r = execute_document(root, out);
        yyjson_doc_free(doc);
        return r;
    }
    PyObject *payload = json::convert_document(root);
    yyjson_doc_free(doc);
    if (!payload)
        return raised_unwalked();
    Ref held(payload);
    return execute(payload, out);
}

}  // namespace ts
