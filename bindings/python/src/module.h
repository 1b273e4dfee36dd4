// Registration helpers of the module body: every name the body adds is also appended
// to the module's __all__, so __all__ lists the names in registration order.
#pragma once

#include <pybind11/pybind11.h>

namespace orlith::py_binding {

namespace py = pybind11;

// Adds `value` under `name` and appends the name to __all__ (created on first use).
void register_name(py::module_& m, const char* name, py::object value);

}  // namespace orlith::py_binding
