// Why a plan declines: the reasons that explain() names and stats() counts,
// noted where a rule declines and carried up with the place where it did.
#pragma once

#include "../common/errors.hpp"
#include "plancore.hpp"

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

constexpr uint32_t kNoField = UINT32_MAX;

// What explain() asks for beyond the reason: the place, innermost step
// first, and the exception that a rule would have discarded.
struct Explanation {
    std::vector<Ref> path;
    Ref exception;
    bool incomplete = false;  // a step could not be kept: explain() raises MemoryError
};

// One top-level execute's decline: the first reason noted (every decline
// ends the walk, so the first is the one), the plan's field or column it
// happened in, and the explanation when one is asked for.
struct Trace {
    Reason reason = Reason::None;
    uint32_t field = kNoField;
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

// Counts of declines by field or column and reason, for stats().
class DeclineCounts {
public:
    [[gnu::noinline]] void add(uint32_t field, Reason reason) noexcept;
    void clear() noexcept { counts_.clear(); }
    // {(name or None, reason): count}, name_of(field) giving a borrowed name
    // or None; null with an exception pending.
    template <class NameOf>
    PyObject *as_dict(NameOf &&name_of) const noexcept;
    // What a plan's stats() gives: {"executes": n, "answers": n, "declines":
    // as_dict(name_of)}; null with an exception pending.
    template <class NameOf>
    PyObject *report(uint64_t executes, uint64_t answers, NameOf &&name_of) const noexcept {
        Ref declines(as_dict(name_of));
        if (!declines)
            return nullptr;
        return Py_BuildValue("{sKsKsO}", "executes", static_cast<unsigned long long>(executes),
                             "answers", static_cast<unsigned long long>(answers), "declines",
                             declines.get());
    }

private:
    struct Count {
        uint32_t field;
        Reason reason;
        uint64_t count;
    };
    std::vector<Count> counts_;
};

template <class NameOf>
PyObject *DeclineCounts::as_dict(NameOf &&name_of) const noexcept {
    Ref out(PyDict_New());
    if (!out)
        return nullptr;
    // By index and by copy: hashing a name runs Python code, which may
    // execute the plan and add counts.
    for (size_t i = 0; i < counts_.size(); ++i) {
        const Count c = counts_[i];
        PyObject *name = name_of(c.field);  // borrowed; None for no field
        Ref key(Py_BuildValue("(Os)", name, reason_text(c.reason)));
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

}  // namespace ts
