// The Python Database: the one handle through which Python reaches a ledger. It owns
// the engine handle behind a reader-writer lock until close, and runs every method's
// one engine call on the call road (inherited-handle and closing checks, in-flight
// count, shared lock, the engine work with the interpreter lock released, error
// conversion).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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
#include "held_files.h"
#include "runtime.h"

namespace orlith::py_binding::database {

namespace py = pybind11;

struct PyDatabase {
  PyDatabase(std::string path, connection::Database handle, held_files::Hold file) : path(std::move(path)) {
    inner.emplace(std::move(handle));
    hold.emplace(std::move(file));
  }
  PyDatabase(const PyDatabase&) = delete;
  PyDatabase& operator=(const PyDatabase&) = delete;
  // The finaliser: an engine handle still held is dropped without its final snapshot,
  // and a ResourceWarning says so; one inherited across a fork is left alone. Runs with
  // the interpreter lock held.
  ~PyDatabase();

  // Whether the handle was opened before a fork of this process (or before the caller
  // marked it forked): its engine handle's threads, and the holders of its locks, may be
  // the parent's, so nothing of it but the atomics below may be touched.
  bool inherited() const { return generation != runtime::fork_generation(); }

  const std::string path;  // as given to open, kept after close
  const std::uint64_t generation = runtime::fork_generation();  // of the process that opened it
  // Held shared by every call on the road, exclusively by close. libstdc++'s rwlock
  // lets readers in while a writer waits; `closing` is what keeps new calls out.
  std::shared_mutex inner_lock;
  std::optional<connection::Database> inner;  // guarded by inner_lock; empty after close
  std::optional<held_files::Hold> hold;       // guarded by inner_lock; let go with `inner`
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

// Counts a call in flight from before it asks for the shared lock to after it let go,
// and marks its thread as inside a call on the handle meanwhile: Python code that runs on
// that thread during the call (a progress callable, a signal handler, a log handler)
// may call close(), which can never see the call it runs inside end.
class InFlight {
 public:
  explicit InFlight(PyDatabase& handle) : handle_(handle), outer_(std::exchange(t_innermost, this)) {
    handle_.in_flight.fetch_add(1);
  }
  ~InFlight() {
    t_innermost = outer_;
    handle_.in_flight.fetch_sub(1);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // Whether the calling thread is inside a call on `handle`.
  static bool within(const PyDatabase& handle) {
    for (const InFlight* call = t_innermost; call != nullptr; call = call->outer_) {
      if (&call->handle_ == &handle) return true;
    }
    return false;
  }

 private:
  static inline thread_local InFlight* t_innermost = nullptr;

  PyDatabase& handle_;
  InFlight* outer_;  // the call this one runs inside, on this thread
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
  if (inherited()) runtime::raise_fork_error();
  runtime::block_on([&] {
    if (closing.load()) {
      outcome.exception = errors::closed_error();
      return 0;
    }
    detail::InFlight counted(*this);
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
