// Every argument conversion of the binding but instants and spans, and the
// internal-failure exception with its translator.
#include "args.h"

#include <cmath>
#include <exception>
#include <limits>
#include <new>

#include <fmt/format.h>
#include <pybind11/gil_safe_call_once.h>

#include "connection/database.h"
#include "timestamps.h"
#include "util/display.h"
#include "values.h"
#include "vector/embedding_upsert.h"

namespace orlith::py_binding {
namespace {

constexpr const char* kWalAccepts = "wal_autocheckpoint accepts None, \"disabled\", or a positive number of pages";
constexpr const char* kPairsRefusal = "upsert_embeddings takes a sequence of (concept_id, embedding) pairs";
constexpr const char* kFutureAccepts = "future_stamps accepts None, \"allow\", or a tolerance in seconds";

}  // namespace

// Creates the exception type once per process and hands back the stored object on later calls.
// Because it derives from BaseException, a Python `except Exception` does not catch it. If
// creation fails, the Python error is thrown and nothing is stored, so the next call tries again.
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

// Python errors, pybind11's built-in exceptions and bad_alloc are thrown on, so the translators
// after this one handle them (bad_alloc becomes MemoryError). Any other std::exception becomes
// InternalFailure carrying its what() text. The translator is local, so only this module's calls
// pass through it.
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

// Sets the error under the instance's own type, then throws error_already_set so pybind11 hands
// the pending Python error to the caller unchanged.
[[noreturn]] void raise(py::handle exception) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

[[noreturn]] void raise_new(py::handle type, std::string_view message) {
  py::object instance = type(text(message));
  raise(instance);
}

// Returns "?" when the type has no str __name__ and clears the lookup error, so no stray Python
// error stays pending behind the one the caller sets next.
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

// Needs a Python error already set; it takes that error over, adds the note "while processing
// 'name'" where the exception has add_note, and sets it pending again before throwing.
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

// A str is turned away even though Python treats it as a sequence, so "abc" is refused rather than
// read as three one-character items. A size of -1, for a non-sequence or a failed size, becomes
// the TypeError.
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

// The length-aware call keeps embedded NUL characters in the result.
std::string utf8(py::handle str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

// Decoding with "replace" turns invalid UTF-8 bytes into U+FFFD, so message text never fails to
// decode.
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

// -1.0 is a valid value, so only a pending error marks failure; ints and objects with __float__ or
// __index__ are accepted as well.
double arg_float(py::handle value, const char* name) {
  double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) fail_argument(name);
  return d;
}

// PyNumber_Index refuses floats such as 2.0 with a TypeError, and a negative int raises
// OverflowError in the unsigned conversion; both get the argument's note.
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

std::int64_t arg_i64(py::handle value, const char* name) {
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) fail_argument(name);
  const long long n = PyLong_AsLongLong(index);
  Py_DECREF(index);
  if (n == -1 && PyErr_Occurred()) fail_argument(name);
  return n;
}

// The value is read as 64-bit first and then range-checked; for example, 2**31 raises
// OverflowError here.
std::optional<std::int32_t> arg_opt_i32(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  const std::int64_t n = arg_i64(value, name);
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to a 32-bit integer");
    fail_argument(name);
  }
  return static_cast<std::int32_t>(n);
}

// Takes a str or an os.PathLike whose __fspath__ gives a str; a bytes path is refused with a
// TypeError and "" with a ValueError.
std::string arg_path(py::handle value, const char* name) {
  PyObject* fs = PyOS_FSPath(value.ptr());
  if (fs == nullptr) fail_argument(name);
  py::object path = py::reinterpret_steal<py::object>(fs);
  if (!PyUnicode_Check(path.ptr())) {
    const std::string message = fmt::format("expected str or os.PathLike of str, got {}", type_name(value));
    PyErr_SetString(PyExc_TypeError, message.c_str());
    fail_argument(name);
  }
  std::string given = arg_str(path, name);
  if (given.empty()) {
    PyErr_SetString(PyExc_ValueError, "expected a non-empty path");
    fail_argument(name);
  }
  return given;
}

std::vector<std::string> arg_str_sequence(py::handle value, const char* name) {
  return arg_sequence(value, name, "str", [name](py::handle item) { return arg_str(item, name); });
}

std::optional<std::vector<std::string>> arg_opt_str_sequence(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return arg_str_sequence(value, name);
}

// The arguments are converted in order, so the first one that fails is the one named in the note.
WalkArgs arg_walk(py::handle start, py::handle depth, py::handle types, py::handle weight) {
  WalkArgs args;
  args.start = arg_str(start, "start_node");
  args.max_depth = arg_u64(depth, "max_depth");
  args.edge_types = arg_opt_str_sequence(types, "edge_types");
  args.min_weight = arg_float(weight, "min_weight");
  return args;
}

// Takes any iterable. Each item must be a 2-tuple whose first element is a str; a bad item raises
// a TypeError without a note naming an argument.
std::vector<orlith::vector::upsert::EmbeddingRow> arg_embedding_rows(py::handle rows) {
  std::vector<orlith::vector::upsert::EmbeddingRow> out;
  for (py::handle item : py::iter(rows)) {
    if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(item.ptr(), 0))) {
      raise_new(PyExc_TypeError, kPairsRefusal);
    }
    std::string concept_id = utf8(PyTuple_GET_ITEM(item.ptr(), 0));
    out.push_back({std::move(concept_id), values::coerce_embedding(PyTuple_GET_ITEM(item.ptr(), 1))});
  }
  return out;
}

// None turns the cadence off. Otherwise the entry count must be positive and the poll must be
// finite and positive: 0, -1, inf and NaN all raise ValueError.
connection::Cadence arg_cadence(py::handle every_arg, double poll) {
  if (every_arg.is_none()) return connection::Cadence::disabled();
  const std::int64_t every = arg_i64(every_arg, "snapshot_every_entries");
  if (every <= 0) {
    raise_new(PyExc_ValueError, fmt::format("snapshot_every_entries must be positive, got {}. Pass None to run "
                                            "without a snapshot cadence.",
                                            every));
  }
  if (!std::isfinite(poll) || !(poll > 0)) {
    raise_new(PyExc_ValueError, fmt::format("snapshot_poll_seconds must be a positive, finite number, got {}",
                                            util::display::plain_float(poll)));
  }
  using Poll = decltype(connection::Cadence::Resolved::poll);
  return connection::Cadence::every(static_cast<std::uint64_t>(every),
                                    timestamps::seconds_span<Poll>(poll, "snapshot_poll_seconds"));
}

// None gives the default-constructed policy, and "disabled" is the only string accepted. Numbers
// must support __index__, so 100.0 raises TypeError. A value too large for long long, such as
// 2**70, fails the conversion and also raises TypeError, while 2**33 raises ValueError for not
// fitting in 32 bits.
connection::WalCheckpointPolicy arg_wal_policy(py::handle value) {
  if (value.is_none()) return {};
  if (PyUnicode_Check(value.ptr())) {
    const std::string given = utf8(value);
    if (given == "disabled") return connection::WalCheckpointPolicy::disabled();
    raise_new(PyExc_ValueError, fmt::format("{}; got {}", kWalAccepts, util::display::quote(given)));
  }
  PyObject* index = PyNumber_Index(value.ptr());
  long long pages = -1;
  if (index != nullptr) {
    pages = PyLong_AsLongLong(index);
    Py_DECREF(index);
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
    raise_new(PyExc_TypeError, kWalAccepts);
  }
  if (pages < 1) {
    raise_new(PyExc_ValueError,
              fmt::format("wal_autocheckpoint must be positive, got {}. Pass \"disabled\" to turn automatic "
                          "checkpointing off \u2014 and then call checkpoint() yourself, or the WAL grows without "
                          "bound.",
                          pages));
  }
  if (pages > static_cast<long long>(std::numeric_limits<std::uint32_t>::max())) {
    raise_new(PyExc_ValueError, fmt::format("wal_autocheckpoint must fit in 32 bits, got {}", pages));
  }
  return connection::WalCheckpointPolicy::pages(static_cast<std::uint32_t>(pages));
}

// None gives the defaults and "allow" is the only string accepted. Ints and floats alike are read
// as seconds; for example, 1.5 becomes a tolerance of 1,500,000 microseconds.
connection::FutureStamps arg_future_stamps(py::handle value) {
  if (value.is_none()) return connection::FutureStamps::defaults();
  if (PyUnicode_Check(value.ptr())) {
    const std::string given = utf8(value);
    if (given == "allow") return connection::FutureStamps::allow();
    raise_new(PyExc_ValueError, fmt::format("{}; got {}", kFutureAccepts, util::display::quote(given)));
  }
  const double seconds = PyFloat_AsDouble(value.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    raise_new(PyExc_TypeError, kFutureAccepts);
  }
  if (!std::isfinite(seconds) || seconds < 0) {
    raise_new(PyExc_ValueError,
              fmt::format("future_stamps tolerance must be a finite, non-negative number of seconds, got {}. Pass "
                          "\"allow\" to waive the bound entirely.",
                          util::display::plain_float(seconds)));
  }
  using Tolerance = std::chrono::microseconds;
  return connection::FutureStamps::within(timestamps::seconds_span<Tolerance>(seconds, "future_stamps"));
}

// None means no timeout is set, and 0 is accepted; a negative value or a non-finite one raises
// ValueError.
std::optional<std::chrono::nanoseconds> arg_timeout(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  const double seconds = arg_float(value, name);
  if (!std::isfinite(seconds) || seconds < 0) {
    raise_new(PyExc_ValueError, fmt::format("{} must be a non-negative number of seconds, got {}", name,
                                            util::display::plain_float(seconds)));
  }
  return timestamps::seconds_span<std::chrono::nanoseconds>(seconds, name);
}

// Only True and False pass; the ints 1 and 0 raise TypeError.
bool arg_bool(py::handle value, const char* name) {
  if (!PyBool_Check(value.ptr())) {
    PyErr_SetString(PyExc_TypeError, fmt::format("expected bool, got {}", type_name(value)).c_str());
    fail_argument(name);
  }
  return value.ptr() == Py_True;
}

}  // namespace orlith::py_binding
