// The loads entry point of tessaro._json.
#pragma once

#include <nanobind/nanobind.h>

namespace ts::json {

// loads(data): data is borrowed and read in place. Returns the decoded
// object; throws nanobind::python_error with the Python exception set.
nanobind::object loads(nanobind::handle data);

}  // namespace ts::json
