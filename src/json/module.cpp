// Entry of tessaro._json: module docstring, function registration and the
// dumps body.
#include "../common/main_interpreter.hpp"
#include "../common/native_alloc.hpp"
#include "../common/nesting.hpp"
#include "../common/signatures.hpp"
#include "buffer.hpp"
#include "decoder.hpp"
#include "encoder.hpp"
#include "native_default.hpp"

#include <nanobind/nanobind.h>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The encoder appends to a C buffer and the bytes object is built from it only at the end, so a
// failure midway never hands partial text to Python.
nb::object dumps(nb::handle obj, nb::handle default_) {
    using namespace ts::json;
    OutputBuffer buffer = acquire_buffer();
    // None becomes a null hook, and the encoder then raises TypeError for a type it cannot write
    // instead of trying to call None.
    PyObject *hook = default_.is_none() ? nullptr : default_.ptr();
    PyObject *result = nullptr;
    if (encode_value(obj.ptr(), hook, buffer))
        result = PyBytes_FromStringAndSize(buffer.text, static_cast<Py_ssize_t>(buffer.length));
    // Runs on success and failure alike, so it has to stay ahead of the throw. The bytes object
    // holds its own copy of the text by now.
    release_buffer(buffer);
    // One test covers both failures, encoding and allocating the bytes: each leaves result null
    // with a Python exception pending, which python_error picks up.
    if (!result)
        throw nb::python_error();
    // result already owns its reference, so borrowing here would leak one bytes object per call.
    return nb::steal(result);
}

// The answer need not be a string: an Enum member whose value is 3 comes back as the int 3, since
// the second round of convert returns plain values unchanged.
nb::object native_default(nb::handle obj) {
    PyObject *result = ts::json::native_default(obj.ptr());
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}

nb::object native_default_then(nb::handle hook) {
    PyObject *result = ts::json::native_default_then(hook.ptr());
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}

// The counter is never reset, so compare readings before and after a call. An exact date written
// from its fields adds 0; one sent to its own isoformat adds 1.
PyObject *definition_routes(PyObject *, PyObject *) noexcept {
    return PyLong_FromSsize_t(ts::json::definition_routes());
}

// Private, and outside the bound functions (no stub, no signature): for the
// tests that keep native_default's own routes open on every interpreter.
PyMethodDef kPrivateFunctions[] = {
    {"_definition_routes", definition_routes, METH_NOARGS,
     "How many values that native_default writes itself took the definition's own route instead\n"
     "(and how many calls read the module attributes again), since the process started."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

using ts::json::loads;

// Named apart: PyInit__json below wraps it so that only the main interpreter
// loads the module (common/main_interpreter.hpp).
NB_MODULE(_json_main, m) {
    m.doc() = "Tessaro native JSON engine: yyjson-backed decoding, direct-emit encoding.";
    // Without none() on obj, nanobind would refuse None, which is a valid value here and encodes
    // as null.
    m.def("dumps", &dumps, "obj"_a.none(), "default"_a.none() = nb::none(),
          nb::sig("def dumps(obj: typing.Any, default: collections.abc.Callable[[typing.Any], "
                  "typing.Any] | None = None) -> bytes"),
          "Serialise an object to JSON bytes.");
    m.def("loads", &loads, nb::arg("data"),
          nb::sig("def loads(data: str | bytes | bytearray | memoryview) -> typing.Any"),
          "Parse JSON from bytes or str.");
    m.def("native_default", &native_default, "obj"_a.none(),
          nb::sig("def native_default(obj: typing.Any) -> typing.Any"),
          "A default hook for dumps: ISO 8601 text for date, datetime and time, str() for UUID\n"
          "and Decimal, the value of an Enum member (converted the same way when it is one of\n"
          "those); TypeError for anything else. dumps writes its text without calling it.");
    m.def(
        "native_default_then", &native_default_then, "hook"_a.none(),
        nb::sig("def native_default_then(hook: collections.abc.Callable[[typing.Any], typing.Any]) "
                "-> collections.abc.Callable[[typing.Any], typing.Any]"),
        "A default hook for dumps that answers as native_default for every object of a type\n"
        "native_default takes, and as hook(obj) for every other. dumps writes native_default's\n"
        "text without calling it, and calls hook only for the rest.");
    m.def("noop", []() {}, "Do nothing. Used to measure the Python<->native call cost.");
#ifdef TESSARO_NATIVE_FAULTS
    ts::register_native_faults(m);
#endif
    // For _plancore, whose plan validations count against the same bound.
    PyObject *counter = ts::nesting::new_counter_capsule();
    if (!counter)
        throw nb::python_error();
    m.attr(ts::nesting::kAttr) = nb::steal(counter);
    if (!ts::signatures::expose(m.ptr()) || PyModule_AddFunctions(m.ptr(), kPrivateFunctions) < 0)
        throw nb::python_error();
    // The object users pass as default= is the forwarder.
    nb::object fn = m.attr("native_default");
    // The encoder recognises this hook by pointer identity. Were another object recorded than the
    // one users import, dumps would call the hook for each value instead of writing the text
    // itself. Only the first function given is kept.
    ts::json::remember_native_default(fn.ptr());
    if (!ts::json::make_native_default_then_type("tessaro._json"))
        throw nb::python_error();
}

// The import system looks this symbol up by name, PyInit_ followed by _json, so it needs C linkage
// and must be renamed together with the module.
extern "C" NB_EXPORT PyObject *PyInit__json() {
    static ts::MainInterpreterModule module_def("_json", PyInit__json_main);
    return module_def.init();
}
