// Where engine work meets the interpreter lock, and the process-wide fork flag.
// Engine calls run on the calling thread with the lock released; there is no pool of
// worker threads to build. A fork child still refuses every call: it inherits the
// parent's connections and the write actor's state without the actor's thread, so a
// call there would wait for an answer that never comes.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <utility>

#include <pybind11/pybind11.h>

#include "log_bridge.h"

namespace orlith::py_binding::runtime {

namespace py = pybind11;

// Set for good by _mark_forked, which the package registers to run in a fork child.
bool forked();

// Raises OrlithError itself (no subclass, no attributes) with the fork message.
[[noreturn]] void raise_fork_error();

// Runs `step` on the calling thread with the interpreter lock released and returns
// its result; the lock is taken back however the step ends, and the engine's log events
// queued meanwhile are then delivered to Python. In a fork child the step is not run at
// all and the fork message is raised. Requires the interpreter lock.
template <class Step>
auto block_on(Step&& step) {
  if (forked()) raise_fork_error();
  log_bridge::EngineCall logged;  // declared first, so it ends after the lock is back
  py::gil_scoped_release released;
  return std::forward<Step>(step)();
}

// Lets Python's signal handlers run during engine work that may take long, as they run
// during Python's own blocking calls: Ctrl-C then stops the work instead of waiting for
// it. The work runs on a helper thread; the calling thread waits for it and, every
// kSignalPoll, takes the interpreter lock to run the pending handlers (only the main
// thread has any). A handler that raises (KeyboardInterrupt) makes it call `stop` once;
// its exception is kept for raise_if_signalled and the work's own outcome returned.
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
  bool handlers_raised();

  std::optional<py::error_already_set> signalled_;
};

template <class Work, class Stop>
auto SignalWatch::run(Work&& work, Stop&& stop) {
  auto done = std::async(std::launch::async, std::forward<Work>(work));
  while (done.wait_for(kSignalPoll) != std::future_status::ready) {
    if (!signalled_ && handlers_raised()) stop();
  }
  return done.get();
}

// Registers _block_for_testing and _mark_forked, in that order.
void register_hooks(py::module_& m);

}  // namespace orlith::py_binding::runtime
