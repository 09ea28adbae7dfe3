// Entry of tessaro._json: module docstring and function registration.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

nb::object loads(nb::handle data);  // decoder.cpp

NB_MODULE(_json, m) {
    m.doc() = "Tessaro native JSON engine: yyjson-backed decoding, direct-emit encoding.";
    m.def("loads", &loads, nb::arg("data"), "Parse JSON from bytes or str.");
    m.def("noop", []() {}, "Do nothing. Used to measure the Python<->native call cost.");
}
