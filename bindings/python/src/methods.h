// The class attribute through which Python reaches a method. pybind11 binds a method as
// an instancemethod around a builtin function whose __self__ is pybind11's own record,
// so inspect reads the "$self" of its text signature as a self already bound: the class
// attribute loses `self`, and a bound method loses its first real parameter as well
// (db.close read "()"). The binding's methods are descriptors of their own instead,
// read the way CPython's own method descriptors are.
#pragma once

#include <pybind11/pybind11.h>

namespace orlith::py_binding {

namespace py = pybind11;

// Replaces every method with a text signature, in every class listed in the module's
// __all__ (the exception classes aside), by a method descriptor that calls the same
// function: inspect then reads "(self, /, timeout=None)" on the class and
// "(timeout=None)" on an instance, and a call on an instance skips the bound-method
// object. Runs once, after every class is registered.
void describe_methods(py::module_& m);

}  // namespace orlith::py_binding
