// Entry of tessaro._json: module docstring, function registration and the
// dumps body.
#include "../common/main_interpreter.hpp"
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

nb::object dumps(nb::handle obj, nb::handle default_) {
    using namespace ts::json;
    OutputBuffer buffer = acquire_buffer();
    PyObject *hook = default_.is_none() ? nullptr : default_.ptr();
    PyObject *result = nullptr;
    if (encode_value(obj.ptr(), hook, buffer))
        result = PyBytes_FromStringAndSize(buffer.text, static_cast<Py_ssize_t>(buffer.length));
    release_buffer(buffer);
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}

nb::object native_default(nb::handle obj) {
    PyObject *result = ts::json::native_default(obj.ptr());
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}

}  // namespace

using ts::json::loads;

// Named apart: PyInit__json below wraps it so that only the main interpreter
// loads the module (common/main_interpreter.hpp).
NB_MODULE(_json_main, m) {
    m.doc() = "Tessaro native JSON engine: yyjson-backed decoding, direct-emit encoding.";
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
    m.def("noop", []() {}, "Do nothing. Used to measure the Python<->native call cost.");
    // For _plancore, whose plan validations count against the same bound.
    PyObject *counter = ts::nesting::new_counter_capsule();
    if (!counter)
        throw nb::python_error();
    m.attr(ts::nesting::kAttr) = nb::steal(counter);
    if (!ts::signatures::expose(m.ptr()))
        throw nb::python_error();
    // The object users pass as default= is the forwarder.
    nb::object fn = m.attr("native_default");
    ts::json::remember_native_default(fn.ptr());
}

extern "C" NB_EXPORT PyObject *PyInit__json() {
    static ts::MainInterpreterModule module_def("_json", PyInit__json_main);
    return module_def.init();
}
