// The Python Database: the one handle through which Python reaches a ledger. It owns
// the engine handle behind a reader-writer lock until close, and runs every method's
// one engine call on the call road (fork and closing checks, in-flight count, shared
// lock, the engine work with the interpreter lock released, error conversion).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <pybind11/pybind11.h>

#include "connection/database.h"
#include "args.h"
#include "errors.h"
#include "runtime.h"

namespace orlith::py_binding::database {

namespace py = pybind11;

struct PyDatabase {
  PyDatabase(std::string path, connection::Database handle) : path(std::move(path)) {
    inner.emplace(std::move(handle));
  }
  PyDatabase(const PyDatabase&) = delete;
  PyDatabase& operator=(const PyDatabase&) = delete;
  // The finaliser: an engine handle still held is dropped without its final snapshot,
  // and a ResourceWarning says so. Runs with the interpreter lock held.
  ~PyDatabase();

  const std::string path;  // as given to open, kept after close
  // Held shared by every call on the road, exclusively by close. libstdc++'s rwlock
  // lets readers in while a writer waits; `closing` is what keeps new calls out.
  std::shared_mutex inner_lock;
  std::optional<connection::Database> inner;  // guarded by inner_lock; empty after close
  std::mutex diag_lock;                       // serialises diagnostic queries; taken after inner_lock
  std::atomic<std::size_t> in_flight{0};
  std::atomic<bool> closing{false};  // set by the first close, never cleared
  // Mirrors `inner` being empty, so is_closed and __repr__ answer without waiting on
  // inner_lock while holding the interpreter lock (a holder may need that lock).
  std::atomic<bool> closed{false};

  // The call road around `call(connection::Database&) -> Result<T>`: returns the T (or
  // nothing for void) or raises the Python exception the call ended with. Requires the
  // interpreter lock; releases it for the whole engine call. A call that makes its own
  // exception returns std::expected<T, py::object> instead, and that one is raised.
  template <class Call>
  auto with_db(Call&& call);
};

namespace detail {

// Counts a call in flight from before it asks for the shared lock to after it let go.
class InFlight {
 public:
  explicit InFlight(std::atomic<std::size_t>& counter) : counter_(counter) { counter_.fetch_add(1); }
  ~InFlight() { counter_.fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<std::size_t>& counter_;
};

inline py::object exception_of(error::DbError error) { return errors::to_py(std::move(error)); }
inline py::object exception_of(py::object exception) { return exception; }

template <class T>
struct RoadOutcome {
  std::optional<T> value;
  py::object exception;  // set when the call ended in one; made with the interpreter lock
};

}  // namespace detail

template <class Call>
auto PyDatabase::with_db(Call&& call) {
  using R = std::invoke_result_t<Call, connection::Database&>;
  using T = typename R::value_type;
  using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  detail::RoadOutcome<Slot> outcome;
  // block_on refuses in a fork child before anything here is touched.
  runtime::block_on([&] {
    if (closing.load()) {
      outcome.exception = errors::closed_error();
      return 0;
    }
    detail::InFlight counted(in_flight);
    std::shared_lock lock(inner_lock);
    if (!inner) {
      outcome.exception = errors::closed_error();
      return 0;
    }
    R result = call(*inner);
    if (!result) {
      outcome.exception = detail::exception_of(std::move(result.error()));
    } else if constexpr (std::is_void_v<T>) {
      outcome.value.emplace();
    } else {
      outcome.value.emplace(std::move(*result));
    }
    return 0;
  });
  if (outcome.exception) {
    raise(outcome.exception);
  }
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return std::move(*outcome.value);
  }
}

// Registers Database.
void register_database(py::module_& m);

}  // namespace orlith::py_binding::database
