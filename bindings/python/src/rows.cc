// Parameter and result conversion of the diagnostic queries.
#include "rows.h"

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "args.h"

namespace orlith::py_binding::rows {
namespace {

// A blob from a sequence whose items are all integers 0-255, or nothing.
std::optional<sqlite::Blob> small_int_sequence(py::handle value) {
  // Strings and bytes also pass PySequence_Check, but py_to_value has already taken them. Here,
  // e.g., [1, 2, 255] becomes a three-byte blob.
  if (!PySequence_Check(value.ptr())) return std::nullopt;
  const Py_ssize_t n = PySequence_Size(value.ptr());
  // A negative size means the length lookup raised. The error is cleared so that py_to_value can
  // raise its own TypeError instead.
  if (n < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  sqlite::Blob blob;
  blob.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(value.ptr(), i);
    // Any non-int item, e.g. [1, 'a'], abandons the whole sequence. Py_XDECREF copes with the null
    // item a failed lookup returns. bool is an int subclass, so [True] is accepted as one byte 1.
    if (item == nullptr || !PyLong_Check(item)) {
      Py_XDECREF(item);
      PyErr_Clear();
      return std::nullopt;
    }
    int overflow = 0;
    // The overflow flag catches an item such as 2**70 without raising. The range check rejects 256
    // and -1.
    const long long byte = PyLong_AsLongLongAndOverflow(item, &overflow);
    Py_DECREF(item);
    if (overflow != 0 || byte < 0 || byte > 255) {
      PyErr_Clear();
      return std::nullopt;
    }
    blob.push_back(static_cast<std::uint8_t>(byte));
  }
  return blob;
}

}  // namespace

sqlite::Value py_to_value(py::handle value) {
  PyObject* obj = value.ptr();
  if (value.is_none()) return sqlite::Null{};
  // Tested before the index branch so that True and False bind explicitly as 1 and 0.
  if (PyBool_Check(obj)) return static_cast<std::int64_t>(obj == Py_True ? 1 : 0);
  // Accepts anything with __index__. A true result of -1 is kept apart from a failed conversion by
  // also checking PyErr_Occurred.
  if (PyIndex_Check(obj)) {
    PyObject* index = PyNumber_Index(obj);
    if (index != nullptr) {
      int overflow = 0;
      const long long n = PyLong_AsLongLongAndOverflow(index, &overflow);
      Py_DECREF(index);
      if (overflow == 0 && !(n == -1 && PyErr_Occurred())) return static_cast<std::int64_t>(n);
    }
    PyErr_Clear();  // too large for 64 bits: tried as a float next
  }
  // Takes floats and objects with __float__ or __index__. An int too wide for 64 bits, e.g. 2**70,
  // arrives here and binds as about 1.18e21. A str such as "1.5" fails here and is taken as text
  // below.
  const double d = PyFloat_AsDouble(obj);
  if (!(d == -1.0 && PyErr_Occurred())) return d;
  PyErr_Clear();
  if (PyUnicode_Check(obj)) return utf8(value);
  if (PyBytes_Check(obj)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj));
    return sqlite::Blob(data, data + PyBytes_GET_SIZE(obj));
  }
  if (PyByteArray_Check(obj)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(obj));
    return sqlite::Blob(data, data + PyByteArray_GET_SIZE(obj));
  }
  // The last attempt, reached by lists, tuples and other sequences. Any sequence that is not all
  // 0-255 integers ends in the TypeError below.
  if (auto blob = small_int_sequence(value)) return std::move(*blob);
  raise_new(PyExc_TypeError, "cannot bind " + type_name(value) +
                                 " as a SQL parameter; pass None, int, float, str or bytes. A datetime must be "
                                 "passed as its canonical string \u2014 see orlith.OPEN for the stored form");
}

// Each alternative of the variant is matched at compile time. The final branch takes what remains,
// the blob, and copies its bytes into a new bytes object.
py::object value_to_py(const sqlite::Value& value) {
  return std::visit(
      [](const auto& v) -> py::object {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, sqlite::Null>) {
          return py::none();
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return py::int_(v);
        } else if constexpr (std::is_same_v<V, double>) {
          return py::float_(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return text(v);
        } else {
          return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
        }
      },
      value);
}

// Each tuple is sized to its own row, so rows of differing widths stay as given. An empty input
// gives an empty list.
py::list rows_to_py(const std::vector<std::vector<sqlite::Value>>& rows) {
  py::list out;
  for (const auto& row : rows) {
    py::tuple t(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) t[i] = value_to_py(row[i]);
    out.append(std::move(t));
  }
  return out;
}

}  // namespace orlith::py_binding::rows
