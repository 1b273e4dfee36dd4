// Argument conversion shared by every Python-facing function and class, and the
// internal-failure exception with its translator.
#include "args.h"

#include <exception>
#include <new>

#include <fmt/format.h>
#include <pybind11/gil_safe_call_once.h>

namespace orlith::py_binding {

py::handle internal_failure_type() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> cell;
  return cell
      .call_once_and_store_result([] {
        PyObject* type = PyErr_NewExceptionWithDoc(
            "orlith.InternalFailure",
            "An internal failure of the binding layer that correct operation never reaches. The process and "
            "the ledger carry on; the call that met it did not complete.",
            PyExc_BaseException, nullptr);
        if (type == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(type);
      })
      .get_stored();
}

[[noreturn]] void raise_internal(const std::string& message) { raise_new(internal_failure_type(), message); }

void install_internal_failure_translator() {
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const py::error_already_set&) {
      throw;
    } catch (const py::builtin_exception&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      py::set_error(internal_failure_type(), e.what());
    }
  });
}

[[noreturn]] void raise(py::handle exception) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

[[noreturn]] void raise_new(py::handle type, std::string_view message) {
  py::object instance = type(text(message));
  raise(instance);
}

std::string type_name(py::handle value) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), "__name__");
  if (name == nullptr || !PyUnicode_Check(name)) {
    Py_XDECREF(name);
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name, &size);
  std::string out = data != nullptr ? std::string(data, static_cast<std::size_t>(size)) : "?";
  if (data == nullptr) PyErr_Clear();
  Py_DECREF(name);
  return out;
}

[[noreturn]] void fail_argument(const char* name) {
  py::error_already_set error;
  py::object value = error.value();
  if (value && py::hasattr(value, "add_note")) {
    value.attr("add_note")(fmt::format("while processing '{}'", name));
  }
  error.restore();
  throw py::error_already_set();
}

[[noreturn]] void fail_instance(py::handle value, const char* name, const char* class_name) {
  PyErr_SetString(PyExc_TypeError, fmt::format("expected {}, got {}", class_name, type_name(value)).c_str());
  fail_argument(name);
}

std::size_t sequence_length(py::handle value, const char* name, const char* what) {
  const bool sequence = !PyUnicode_Check(value.ptr()) && PySequence_Check(value.ptr());
  const Py_ssize_t n = sequence ? PySequence_Size(value.ptr()) : -1;
  if (n < 0) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, fmt::format("expected a sequence of {}, got {}", what, type_name(value)).c_str());
    fail_argument(name);
  }
  return static_cast<std::size_t>(n);
}

py::object sequence_item(py::handle value, std::size_t i, const char* name) {
  PyObject* item = PySequence_GetItem(value.ptr(), static_cast<Py_ssize_t>(i));
  if (item == nullptr) fail_argument(name);
  return py::reinterpret_steal<py::object>(item);
}

std::string utf8(py::handle str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

py::str text(std::string_view bytes) {
  PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::object optional_text(const std::optional<std::string>& value) {
  if (!value) return py::none();
  return text(*value);
}

std::string arg_str(py::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) {
    PyErr_SetString(PyExc_TypeError, fmt::format("expected str, got {}", type_name(value)).c_str());
    fail_argument(name);
  }
  try {
    return utf8(value);
  } catch (py::error_already_set& e) {
    e.restore();
    fail_argument(name);
  }
}

std::optional<std::string> arg_opt_str(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return arg_str(value, name);
}

double arg_float(py::handle value, const char* name) {
  double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) fail_argument(name);
  return d;
}

std::uint64_t arg_u64(py::handle value, const char* name) {
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) fail_argument(name);
  const unsigned long long n = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) fail_argument(name);
  return n;
}

std::optional<std::uint64_t> arg_opt_u64(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return arg_u64(value, name);
}

bool arg_bool(py::handle value, const char* name) {
  if (!PyBool_Check(value.ptr())) {
    PyErr_SetString(PyExc_TypeError, fmt::format("expected bool, got {}", type_name(value)).c_str());
    fail_argument(name);
  }
  return value.ptr() == Py_True;
}

}  // namespace orlith::py_binding
