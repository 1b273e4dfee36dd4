// The shapes the binding's classes share: a constructor that carries the class's text
// signature, equality against their own class only, and the equality of the
// enumerations, whose members also equal their integer values.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

namespace orlith::py_binding {

namespace py = pybind11;

// Defines the constructor of `cls`, whose docstring opens with its text signature
// ("Name(params)\n--\n\n"). __init__ gets the same signature spelled for itself
// ("__init__($self, params)"): inspect reads a class's __init__ before its docstring on
// some interpreters, and help() shows __init__'s own.
template <class T, class Init, class... Extra>
void def_constructor(py::class_<T>& cls, Init&& init, const Extra&... extra) {
  const std::string params = py::str(cls.attr("__text_signature__"));
  const std::string doc = "__init__($self" + (params == "()" ? std::string(")") : ", " + params.substr(1)) + "\n--\n\n";
  cls.def(std::forward<Init>(init), doc.c_str(), extra...);
}

// == and != against the class's own instances, comparing the wrapped `value` members;
// anything else gets NotImplemented, so Python falls back to identity. pybind11 sets
// __hash__ to None for a class that defines __eq__ alone, which makes them unhashable.
template <class T>
void def_equality(py::class_<T>& cls) {
  cls.def("__eq__", [](const T& self, const py::object& other) -> py::object {
    if (!py::isinstance<T>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(self.value == other.cast<const T&>().value);
  });
  cls.def("__ne__", [](const T& self, const py::object& other) -> py::object {
    if (!py::isinstance<T>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(!(self.value == other.cast<const T&>().value));
  });
}

// == and != of an enumeration member: against a member of its class by member, against
// an int (bool included) by `number(member)`; NotImplemented for anything else.
template <class T, class Number>
void def_member_equality(py::class_<T>& cls, Number number) {
  // None for NotImplemented, else whether the two are equal.
  auto equal = [number](const T& self, const py::object& other) -> std::optional<bool> {
    if (py::isinstance<T>(other)) return number(self) == number(other.cast<const T&>());
    if (PyLong_Check(other.ptr())) {
      int overflow = 0;
      const long long n = PyLong_AsLongLongAndOverflow(other.ptr(), &overflow);
      return overflow == 0 && n == static_cast<long long>(number(self));
    }
    return std::nullopt;
  };
  cls.def("__eq__", [equal](const T& self, const py::object& other) -> py::object {
    auto eq = equal(self, other);
    if (!eq) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(*eq);
  });
  cls.def("__ne__", [equal](const T& self, const py::object& other) -> py::object {
    auto eq = equal(self, other);
    if (!eq) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(!*eq);
  });
}

}  // namespace orlith::py_binding
