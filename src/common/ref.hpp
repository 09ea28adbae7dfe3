// The owning reference both modules use in helpers with several exits.
#pragma once

#include <Python.h>

namespace ts {

// Holds one strong reference and releases it on every exit; release() hands
// it over at the single success exit.
class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(PyObject *steal) noexcept : p_(steal) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref &operator=(Ref &&o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    static Ref borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    PyObject *get() const noexcept { return p_; }
    PyObject *release() noexcept {
        PyObject *p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(PyObject *steal = nullptr) noexcept {
        PyObject *old = p_;
        p_ = steal;
        Py_XDECREF(old);
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject *p_ = nullptr;
};

}  // namespace ts
