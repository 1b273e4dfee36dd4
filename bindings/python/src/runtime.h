// Where engine work meets the interpreter lock, and the process-wide fork flag.
// Engine calls run on the calling thread with the lock released; there is no pool of
// worker threads to build. A fork child still refuses every call: it inherits the
// parent's connections and the write actor's state without the actor's thread, so a
// call there would wait for an answer that never comes.
#pragma once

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

// Registers _block_for_testing and _mark_forked, in that order.
void register_hooks(py::module_& m);

}  // namespace orlith::py_binding::runtime
