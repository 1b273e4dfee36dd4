// Registration helpers of the module body: every name the body adds is also appended
// to the module's __all__, so __all__ lists the names in registration order.
#pragma once

#include <utility>

#include <pybind11/pybind11.h>

namespace orlith::py_binding {

namespace py = pybind11;

// Adds `value` under `name` and appends the name to __all__ (created on first use).
void register_name(py::module_& m, const char* name, py::object value);

// Registers a module function. `doc` starts with its text signature followed by
// "\n--\n\n", which is where Python finds __text_signature__; the body runs with the
// module's function signatures switched off, so pybind11 adds nothing in front of it.
template <class F, class... Extra>
void register_function(py::module_& m, const char* name, F&& f, const char* doc, const Extra&... extra) {
  py::cpp_function fn(std::forward<F>(f), py::name(name), py::scope(m),
                      py::sibling(py::getattr(m, name, py::none())), doc, extra...);
  register_name(m, name, std::move(fn));
}

}  // namespace orlith::py_binding
