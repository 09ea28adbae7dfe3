// Why a plan declines: the reasons that explain() names and stats() counts,
// noted where a rule declines and carried up with the place where it did.
#pragma once

#include "../common/errors.hpp"
#include "../common/nesting.hpp"
#include "plancore.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ts {

// X(Name, "text") for every reason, in the order the README lists them.
#define TS_REASONS(X)                                                                              \
    X(Type, "type")                                                                                \
    X(Missing, "missing")                                                                          \
    X(Null, "null")                                                                                \
    X(Blank, "blank")                                                                              \
    X(Trim, "trim")                                                                                \
    X(Convert, "convert")                                                                          \
    X(MinLength, "min_length")                                                                     \
    X(MaxLength, "max_length")                                                                     \
    X(Pattern, "pattern")                                                                          \
    X(MinValue, "min_value")                                                                       \
    X(MaxValue, "max_value")                                                                       \
    X(MultipleOf, "multiple_of")                                                                   \
    X(MaxDigits, "max_digits")                                                                     \
    X(DecimalPlaces, "decimal_places")                                                             \
    X(Choice, "choice")                                                                            \
    X(Enum, "enum")                                                                                \
    X(MinItems, "min_items")                                                                       \
    X(MaxItems, "max_items")                                                                       \
    X(MaxKeys, "max_keys")                                                                         \
    X(Unhashable, "unhashable")                                                                    \
    X(Unsupported, "unsupported")                                                                  \
    X(Depth, "depth")                                                                              \
    X(Changed, "changed")                                                                          \
    X(Names, "names")                                                                              \
    X(RelatedNotLoaded, "related_not_loaded")                                                      \
    X(Attribute, "attribute")                                                                      \
    X(OriginalValues, "original_values")

enum class Reason : uint8_t {
    None,
#define TS_REASON_ENUM(name, text) name,
    TS_REASONS(TS_REASON_ENUM)
#undef TS_REASON_ENUM
};

// The reason's text; null for None.
const char *reason_text(Reason r) noexcept;

// What explain() asks for beyond the reason: the place, innermost step
// first, and the exception that a rule would have discarded.
struct Explanation {
    std::vector<Ref> path;
    Ref exception;
    bool incomplete = false;  // a step could not be kept: explain() raises MemoryError
};

// The fields that one decline happened in, innermost first: a field of each
// plan from the one that declined out to the plan that execute was called
// on (a row plan's column alone). One per nested level, and plans nest no
// deeper than the thread's bound.
constexpr size_t kMaxFieldPath = nesting::kMaxLevels + 1;

// One top-level execute's decline: the first reason noted (every decline
// ends the walk, so the first is the one), the fields it happened in, and
// the explanation when one is asked for.
struct Trace {
    Reason reason = Reason::None;
    uint8_t depth = 0;
    uint32_t fields[kMaxFieldPath];  // fields[0..depth), innermost first
    Explanation *detail = nullptr;

    void note(Reason r) noexcept {
        if (reason == Reason::None)
            reason = r;
    }
    // The pending exception, when it is one to discard (errors.hpp): kept
    // for explain() with the first reason, else cleared, and the reason
    // noted. Any other is left pending and nothing noted: false, and the
    // caller fails with it.
    [[nodiscard]] bool note_raised(Reason r) noexcept;
    // The field of the plan that the walk is leaving, by its index.
    void in_field(uint32_t index) noexcept {
        if (depth < kMaxFieldPath)
            fields[depth++] = index;
    }
    // Borrowed step, kept only for explain().
    void step(PyObject *key) noexcept;
    void step_index(Py_ssize_t i) noexcept;
};

// Makes the Decline record type once per process (module init); false with
// an exception pending.
bool init_decline_type() noexcept;

// A new Decline record for explain(): (path, reason, exception); null with
// an exception pending.
PyObject *make_decline(const Trace &trace) noexcept;

// Counts of declines by field path and reason, for stats().
class DeclineCounts {
public:
    [[gnu::noinline]] void add(const Trace &trace) noexcept;
    void clear() noexcept {
        counts_.clear();
        fields_.clear();
    }
    // What a plan's stats() gives: {"executes": n, "answers": n, "declines":
    // [{"path": [name, ...], "reason": text, "count": n}, ...]}, in order of
    // first decline, equal paths and reasons added up. names_of(fields,
    // depth) gives a new tuple of the names of a field path (innermost
    // first), outermost first; null with an exception pending.
    template <class NamesOf>
    PyObject *report(uint64_t executes, uint64_t answers, NamesOf &&names_of) const noexcept;

private:
    struct Count {
        uint32_t first;  // of its path in fields_
        uint8_t depth;
        Reason reason;
        uint64_t count;
    };
    std::vector<Count> counts_;
    std::vector<uint32_t> fields_;  // every count's path, one after another

    // {(names, reason): count}; null with an exception pending.
    template <class NamesOf>
    PyObject *by_names(NamesOf &&names_of) const noexcept;
};

// A list of {"path", "reason", "count"} records from by_names' dict; null
// with an exception pending.
PyObject *decline_records(PyObject *by_names) noexcept;

template <class NamesOf>
PyObject *DeclineCounts::by_names(NamesOf &&names_of) const noexcept {
    Ref out(PyDict_New());
    if (!out)
        return nullptr;
    // By index and by copy: hashing a name runs Python code, which may
    // execute the plan and add counts, or reset them.
    for (size_t i = 0; i < counts_.size(); ++i) {
        const Count c = counts_[i];
        uint32_t path[kMaxFieldPath];
        std::copy_n(fields_.data() + c.first, c.depth, path);
        Ref names(names_of(static_cast<const uint32_t *>(path), static_cast<size_t>(c.depth)));
        if (!names)
            return nullptr;
        Ref key(Py_BuildValue("(Os)", names.get(), reason_text(c.reason)));
        Ref count(PyLong_FromUnsignedLongLong(c.count));
        if (!key || !count)
            return nullptr;
        // Names compare by Python code: equal ones add up.
        PyObject *before = PyDict_GetItemWithError(out.get(), key.get());  // borrowed
        if (!before && PyErr_Occurred())
            return nullptr;
        if (before) {
            count.reset(PyNumber_Add(before, count.get()));
            if (!count)
                return nullptr;
        }
        if (PyDict_SetItem(out.get(), key.get(), count.get()) < 0)
            return nullptr;
    }
    return out.release();
}

template <class NamesOf>
PyObject *DeclineCounts::report(uint64_t executes, uint64_t answers,
                                NamesOf &&names_of) const noexcept {
    Ref grouped(by_names(names_of));
    Ref declines(grouped ? decline_records(grouped.get()) : nullptr);
    if (!declines)
        return nullptr;
    return Py_BuildValue("{sKsKsO}", "executes", static_cast<unsigned long long>(executes),
                         "answers", static_cast<unsigned long long>(answers), "declines",
                         declines.get());
}

}  // namespace ts
