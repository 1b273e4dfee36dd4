// Every argument conversion of the binding but instants and spans (timestamps.h): text,
// numbers, paths, sequences, instances of the binding's classes, the walk arguments,
// embedding rows and the open options; and the two exceptions of last resort (the
// argument error that names the parameter in a note, and the internal failure that
// stands outside the OrlithError tree).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

namespace orlith::connection {
class Cadence;
class WalCheckpointPolicy;
class FutureStamps;
}  // namespace orlith::connection
namespace orlith::vector::upsert {
struct EmbeddingRow;
}  // namespace orlith::vector::upsert

namespace orlith::py_binding {

namespace py = pybind11;

inline int loads_anything(PyObject*) { return 1; }

// A parameter the binding converts itself, declared with the Python type it accepts.
// pybind11 hands the object over as it came (every object loads) and names `Hint` for it
// where it lists the types a call must fit, so a call that fits no signature reads
// "path: str | os.PathLike[str]" rather than "path: object". The conversion and its
// messages stay the binding's own, below.
template <py::typing::StringLiteral Hint>
class Typed : public py::object {
  PYBIND11_OBJECT_DEFAULT(Typed, py::object, loads_anything)
};

using StrArg = Typed<"str">;
using OptStrArg = Typed<"str | None">;
using IntArg = Typed<"int">;
using OptIntArg = Typed<"int | None">;
using FloatArg = Typed<"float">;
using OptFloatArg = Typed<"float | None">;
using BoolArg = Typed<"bool">;
using StrSequenceArg = Typed<"collections.abc.Sequence[str]">;
using OptStrSequenceArg = Typed<"collections.abc.Sequence[str] | None">;

// The class raised for a failure that correct operation never reaches; it derives
// from BaseException so that `except Exception` does not swallow a broken binding.
py::handle internal_failure_type();
[[noreturn]] void raise_internal(const std::string& text);
// Turns C++ exceptions that are not pybind11's own into the internal-failure class.
void install_internal_failure_translator();

// Raises `exception`, an exception instance, as the current Python error.
[[noreturn]] void raise(py::handle exception);
// Raises a new instance of `type` with `message` as its one argument.
[[noreturn]] void raise_new(py::handle type, std::string_view message);

// The __name__ of the value's type, or "?" when it cannot be read.
std::string type_name(py::handle value);

// Argument conversion: each raises the conversion's own exception (a TypeError for a
// value of the wrong type, or what a Python-level conversion raised) with the note
// "while processing '<name>'".
std::string arg_str(py::handle value, const char* name);
std::optional<std::string> arg_opt_str(py::handle value, const char* name);
double arg_float(py::handle value, const char* name);
bool arg_bool(py::handle value, const char* name);
// An int (or an object with __index__) within 0 to 2^64 - 1: a TypeError for anything
// else, an OverflowError for a negative or larger one.
std::uint64_t arg_u64(py::handle value, const char* name);
std::optional<std::uint64_t> arg_opt_u64(py::handle value, const char* name);
// An int (or an object with __index__) that fits in 64 signed bits.
std::int64_t arg_i64(py::handle value, const char* name);
// None, or an int that fits in 32 signed bits (an OverflowError otherwise).
std::optional<std::int32_t> arg_opt_i32(py::handle value, const char* name);
// A str, or an object whose __fspath__ gives one; never empty (a ValueError).
using PathArg = Typed<"str | os.PathLike[str]">;
std::string arg_path(py::handle value, const char* name);
// Adds the parameter's note to the Python error already set and throws it.
[[noreturn]] void fail_argument(const char* name);

// The TypeError "expected <class_name>, got <type>" with the parameter's note.
[[noreturn]] void fail_instance(py::handle value, const char* name, const char* class_name);

// The wrapped value of an instance of the binding class T (its Python name
// `class_name`), borrowed from the Python object.
template <class T>
const T& arg_instance(py::handle value, const char* name, const char* class_name) {
  if (!py::isinstance<T>(value)) fail_instance(value, name, class_name);
  return value.cast<const T&>();
}

// As arg_instance, with None for no instance.
template <class T>
const T* arg_opt_instance(py::handle value, const char* name, const char* class_name) {
  if (value.is_none()) return nullptr;
  return &arg_instance<T>(value, name, class_name);
}

// The length of a sequence argument. A str (never split into characters), a set, an
// iterator or any other non-sequence is the TypeError "expected a sequence of <what>,
// got <type>" with the parameter's note.
std::size_t sequence_length(py::handle value, const char* name, const char* what);
// Item `i` of a sequence already measured; a failing __getitem__ gets the note.
py::object sequence_item(py::handle value, std::size_t i, const char* name);

// Every item of a sequence argument through `convert_one`, in order, before anything
// else happens; `convert_one` raises (with the note) for an item it refuses.
template <class Convert>
auto arg_sequence(py::handle value, const char* name, const char* what, Convert convert_one) {
  using Item = std::decay_t<decltype(convert_one(std::declval<py::handle>()))>;
  const std::size_t n = sequence_length(value, name, what);
  std::vector<Item> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(convert_one(sequence_item(value, i, name)));
  return out;
}

// A sequence (never a str) of str, copied in order.
std::vector<std::string> arg_str_sequence(py::handle value, const char* name);
std::optional<std::vector<std::string>> arg_opt_str_sequence(py::handle value, const char* name);

// The walk arguments the walks and the filtered search share: start_node, max_depth,
// edge_types and min_weight converted in that (signature) order; the branch and the
// limit are left for the caller, which converts them where its signature has them.
struct WalkArgs {
  std::string start;
  std::uint64_t max_depth = 2;
  std::optional<std::vector<std::string>> edge_types;
  double min_weight = 0.0;
  std::optional<std::string> branch;
  std::optional<std::uint64_t> limit;
};
WalkArgs arg_walk(py::handle start, py::handle depth, py::handle types, py::handle weight);

// The wrapped values of a sequence of instances of the binding class T (its Python name
// `class_name`), copied in order.
template <class T>
auto arg_values(py::handle value, const char* name, const char* class_name) {
  return arg_sequence(value, name, class_name,
                      [name, class_name](py::handle item) { return arg_instance<T>(item, name, class_name).value; });
}

// Any iterable of (str, embedding) tuples, every item converted (the embedding as the
// value classes coerce one) before anything is written; the lengths are the engine's
// to check against the model. Anything else is a TypeError.
using EmbeddingRowsArg = Typed<"collections.abc.Iterable[tuple[str, collections.abc.Sequence[float] | bytes]]">;
std::vector<orlith::vector::upsert::EmbeddingRow> arg_embedding_rows(py::handle rows);

// The open options, each None for the engine's default: the snapshot cadence (None for
// `every` runs without one; the poll is then not checked), the WAL's automatic
// checkpoint, and how far past the wall clock a stored stamp may lie. Each refuses a
// value out of range with a ValueError naming the option.
connection::Cadence arg_cadence(py::handle every, double poll_seconds);
using WalArg = Typed<"int | typing.Literal['disabled'] | None">;
connection::WalCheckpointPolicy arg_wal_policy(py::handle value);
using FutureStampsArg = Typed<"float | typing.Literal['allow'] | None">;
connection::FutureStamps arg_future_stamps(py::handle value);
// close()'s wait: None for no bound, or a non-negative number of seconds.
std::optional<std::chrono::nanoseconds> arg_timeout(py::handle value, const char* name);

// The UTF-8 text of a str, raising its encoding error (a lone surrogate) as is.
std::string utf8(py::handle str);
// A str from UTF-8 bytes; bytes that are not UTF-8 become U+FFFD instead of failing.
py::str text(std::string_view bytes);
// text, or None for an absent one.
py::object optional_text(const std::optional<std::string>& value);

}  // namespace orlith::py_binding

// How pybind11 names a Typed parameter: its hint, verbatim.
namespace pybind11::detail {
template <typing::StringLiteral Hint>
struct handle_type_name<orlith::py_binding::Typed<Hint>> {
  static constexpr auto name = const_name(sanitize_string_literal<Hint>().name);
};
}  // namespace pybind11::detail
