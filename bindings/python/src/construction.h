// How instances of the module's classes come into being: with their value or not at
// all. pybind11's own __new__ makes an instance whose C++ value is built only by
// __init__, so skipping __init__ (Class.__new__(Class), copy.copy) left an object
// whose every method read memory that held nothing.
#pragma once

#include <pybind11/pybind11.h>

namespace orlith::py_binding {

namespace py = pybind11;

// Seals every class listed in the module's __all__ (the exception classes aside): a
// class with a constructor builds its value inside __new__, so no instance exists
// without one; a class without one refuses __new__ with a TypeError saying where its
// instances come from. Runs once, after every class is registered.
void seal_construction(py::module_& m);

}  // namespace orlith::py_binding
