// SQL values between Python and the engine for the read-only diagnostic queries. The
// conversion is narrow on purpose: the five storage classes only, and never an
// implicit instant, since a datetime bound as text would not be the stored form.
#pragma once

#include <vector>

#include <pybind11/pybind11.h>

#include "sqlite/value.h"

namespace orlith::py_binding::rows {

namespace py = pybind11;

// None, bool (as 0/1), an integer within 64 bits, anything float() accepts, str,
// bytes-like, or a sequence of integers 0-255 (a blob); anything else is a TypeError
// that names the type and points at the canonical string for instants.
sqlite::Value py_to_value(py::handle value);
// NULL, INTEGER, REAL, TEXT, BLOB to None, int, float, str, bytes.
py::object value_to_py(const sqlite::Value& value);
// Every row as a tuple of its converted values, in order.
py::list rows_to_py(const std::vector<std::vector<sqlite::Value>>& rows);

}  // namespace orlith::py_binding::rows
