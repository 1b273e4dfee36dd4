// Where engine work meets the interpreter lock, and the process-wide fork generation.
// Engine calls run on the calling thread with the lock released; there is no pool of
// worker threads to build. A handle a fork child inherited refuses every call: it holds
// the parent's connections and the write actor's state without the actor's thread, so
// a call would wait for an answer that never comes. The child opens handles of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <utility>

#include <pybind11/pybind11.h>

#include "log_bridge.h"

namespace orlith::py_binding::runtime {

namespace py = pybind11;

// 0 in the process that loaded the module; raised by _mark_forked, which the package
// registers to run in every fork child. A handle keeps the generation it was opened in:
// in a later one it was inherited across a fork (or the caller marked the process).
std::uint64_t fork_generation();

// Raises OrlithError itself (no subclass, no attributes) with the fork message: the
// refusal of a handle inherited across a fork.
[[noreturn]] void raise_fork_error();

// The interpreter lock let go for a scope and taken back at its end. Taking it back is
// where a thread meets the interpreter's exit: a daemon thread that asks for the lock
// once the interpreter is finalising is ended by the interpreter with a forced unwind
// (pthread_exit), and that unwind must not cross a noexcept frame (pybind11's own
// guard's destructor is one) or the process aborts. These guards catch it and park the
// thread for good instead: it holds nothing of Python's, never runs again, and the
// process exits around it. Every place the binding gives up the lock uses them.
class ReleasedLock {
 public:
  ReleasedLock();  // requires the interpreter lock
  ~ReleasedLock();
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

 private:
  PyThreadState* state_;
  PyThreadState* outer_;  // the release this one is nested in, on this thread
};

// The interpreter lock taken for a scope inside a ReleasedLock of the same thread (from
// a progress callback, to build an exception, to run signal handlers) and let go again
// at its end. It takes the lock back with the thread state that release kept, never by
// PyGILState_Ensure's lookup, which the interpreter's teardown dismantles while a
// daemon thread may still be working. Where the lock is held already it nests.
class HeldLock {
 public:
  HeldLock();
  ~HeldLock();
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  PyThreadState* released_;  // the thread state the enclosing release kept; null if none
  PyGILState_STATE state_{};
};

// Runs `step` on the calling thread with the interpreter lock released and returns
// its result; the lock is taken back however the step ends, and the engine's log events
// queued meanwhile are then delivered to Python. Requires the interpreter lock.
template <class Step>
auto block_on(Step&& step) {
  log_bridge::EngineCall logged;  // declared first, so it ends after the lock is back
  ReleasedLock released;
  return std::forward<Step>(step)();
}

// Lets Python's signal handlers run during engine work that may take long, as they run
// during Python's own blocking calls: Ctrl-C then stops the work instead of waiting for
// it. The work runs on a helper thread; the calling thread waits for it and, every
// kSignalPoll, takes the interpreter lock to run the pending handlers (only the main
// thread has any). Each time a handler raises (KeyboardInterrupt) it calls `stop`, which
// must bear being called again; the first such exception is kept for
// raise_if_signalled, later ones dropped, and the work's own outcome returned.
class SignalWatch {
 public:
  static constexpr std::chrono::milliseconds kSignalPoll{50};

  // Requires the interpreter lock released.
  template <class Work, class Stop>
  auto run(Work&& work, Stop&& stop);
  // Raises the exception a signal handler raised during run, if one did. Requires the
  // interpreter lock.
  void raise_if_signalled();

 private:
  // Runs the pending signal handlers; true when one raised.
  bool handlers_raised();

  std::optional<py::error_already_set> signalled_;
};

template <class Work, class Stop>
auto SignalWatch::run(Work&& work, Stop&& stop) {
  auto done = std::async(std::launch::async, std::forward<Work>(work));
  while (done.wait_for(kSignalPoll) != std::future_status::ready) {
    if (handlers_raised()) stop();
  }
  return done.get();
}

// The pause _hold_next_diagnostic_for_testing asked of the next diagnostic call, as a
// callable that sleeps it, taken so that the call after it does not pause; empty when
// none was asked.
std::function<void()> take_diagnostic_hold();

// Registers _block_for_testing, _hold_next_diagnostic_for_testing and _mark_forked, in
// that order.
void register_hooks(py::module_& m);

}  // namespace orlith::py_binding::runtime
