// Entry of loads: the input is read by reader.cpp, the document converted
// by document.cpp.
#include "decoder.hpp"

#include "document.hpp"
#include "reader.hpp"

namespace nb = nanobind;

namespace ts::json {

// None never reaches here: the binding refuses it.
nb::object loads(nb::handle data) {
    yyjson_doc *doc = read_document(data.ptr());
    if (!doc)
        throw nb::python_error();
    PyObject *result = convert_document(yyjson_doc_get_root(doc));
    yyjson_doc_free(doc);
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}

}  // namespace ts::json
