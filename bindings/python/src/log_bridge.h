// The engine's log events in Python's logging, under the logger "orlith". Engine threads
// (the write actor, the cadence, a caller's thread with the interpreter lock released)
// emit without the lock, so an event is queued and delivered only where the lock is
// held: when an engine call hands control back to Python, or from a pending call the
// interpreter runs on its main thread. Nothing reaches Python once it has begun to exit.
#pragma once

namespace orlith::py_binding::log_bridge {

// Installs the bridge as the engine's sink, once per process. Requires the interpreter lock.
void install();

// The queue's lock, taken by the forking thread just before fork() and let go just after
// it (fork_locks.h). The child also forgets what the parent had queued, which the parent
// delivers itself, and the delivery or pending call the parent had under way.
void lock_for_fork();
void unlock_after_fork();
void unlock_after_fork_in_child();

// Around one engine call: on entry the bridge asks whether the logger wants DEBUG now,
// so a DEBUG event nobody listens to is dropped on the engine's side of the queue; on
// exit, with the interpreter lock held again, it delivers what the call queued.
class EngineCall {
 public:
  EngineCall();
  ~EngineCall();
  EngineCall(const EngineCall&) = delete;
  EngineCall& operator=(const EngineCall&) = delete;
};

}  // namespace orlith::py_binding::log_bridge
