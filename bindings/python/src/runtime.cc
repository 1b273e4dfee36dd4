// The fork generation, the module functions _block_for_testing,
// _hold_next_diagnostic_for_testing and _mark_forked, the guards that let go of the
// interpreter lock and take it back, and the signal watch.
#include "runtime.h"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "args.h"
#include "errors.h"
#include "module.h"
#include "timestamps.h"
#include "util/display.h"

namespace orlith::py_binding::runtime {
namespace {

// Written only by mark_forked, only upwards; read at the start of every call on a handle.
std::atomic<std::uint64_t> g_fork_generation{0};

constexpr const char* kForkMessage =
    "this process is a fork() child, and the Orlith runtime did not survive the fork \u2014 its worker threads "
    "exist only in the parent, so this call would hang rather than fail. Use the 'spawn' start method "
    "(multiprocessing.set_start_method('spawn'), already the default on Windows and macOS), or open the database "
    "after forking rather than before.";

void mark_forked() { g_fork_generation.fetch_add(1, std::memory_order_seq_cst); }

// Sleeps in slices of a day: one sleep_for of a huge span would overflow the clock's
// arithmetic inside the standard library.
void sleep_for(timestamps::Span span) {
  constexpr std::uint64_t kSliceSeconds = 86'400;
  for (std::uint64_t left = span.seconds; left > 0;) {
    const std::uint64_t slice = std::min(left, kSliceSeconds);
    std::this_thread::sleep_for(std::chrono::seconds(slice));
    left -= slice;
  }
  std::this_thread::sleep_for(std::chrono::nanoseconds(span.nanos));
}

// The `seconds` argument of the test hooks that pause.
timestamps::Span pause_arg(const FloatArg& seconds_arg) {
  const double seconds = arg_float(seconds_arg, "seconds");
  if (!std::isfinite(seconds) || seconds < 0 || seconds >= timestamps::kSpanLimitSeconds) {
    raise_new(PyExc_ValueError, "seconds must be a finite, non-negative number below 2**64, got " +
                                    util::display::plain_float(seconds));
  }
  return timestamps::span_of_seconds(seconds);
}

void block_for_testing(const FloatArg& seconds_arg) {
  const timestamps::Span span = pause_arg(seconds_arg);
  block_on([span] {
    sleep_for(span);
    return 0;
  });
}

// The pause asked of the next diagnostic call, which takes it.
std::mutex g_diagnostic_hold_lock;
std::optional<timestamps::Span> g_diagnostic_hold;  // guarded by g_diagnostic_hold_lock

void hold_next_diagnostic_for_testing(const FloatArg& seconds_arg) {
  const timestamps::Span span = pause_arg(seconds_arg);
  std::lock_guard guard(g_diagnostic_hold_lock);
  g_diagnostic_hold = span;
}

// The thread state of the innermost ReleasedLock of this thread, while no HeldLock
// inside it holds the interpreter lock.
thread_local PyThreadState* t_released = nullptr;

// The rest of a thread the exiting interpreter has ended. Sleeping in whole days keeps
// it off the processor; the process's exit ends it.
[[noreturn]] void park() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Takes the interpreter lock back with the thread state a release kept. The interpreter
// ends a thread that comes once it is finalising (the thread state may be freed by then;
// only its address is compared), on glibc with pthread_exit, whose unwind is caught here
// before it reaches a frame that may not throw. It is never rethrown: the thread parks
// inside the handler. Other platforms' thread exits do not unwind through C++ frames.
void restore_or_park(PyThreadState* state) {
#if defined(__GLIBCXX__)
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    park();
  }
#else
  PyEval_RestoreThread(state);
#endif
}

}  // namespace

ReleasedLock::ReleasedLock() : state_(PyEval_SaveThread()), outer_(std::exchange(t_released, state_)) {}

ReleasedLock::~ReleasedLock() {
  t_released = outer_;
  restore_or_park(state_);
}

HeldLock::HeldLock() : released_(std::exchange(t_released, nullptr)) {
  if (released_ != nullptr) {
    restore_or_park(released_);
    return;
  }
  // No release of this thread's own to undo: the lock is held already, and this only
  // counts one more holder.
  state_ = PyGILState_Ensure();
}

HeldLock::~HeldLock() {
  if (released_ == nullptr) {
    PyGILState_Release(state_);
    return;
  }
  PyEval_SaveThread();
  t_released = released_;
}

std::uint64_t fork_generation() { return g_fork_generation.load(std::memory_order_seq_cst); }

std::function<void()> take_diagnostic_hold() {
  std::lock_guard guard(g_diagnostic_hold_lock);
  const std::optional<timestamps::Span> span = std::exchange(g_diagnostic_hold, std::nullopt);
  if (!span) return {};
  return [span = *span] { sleep_for(span); };
}

bool SignalWatch::handlers_raised() {
  HeldLock held;
  if (PyErr_CheckSignals() == 0) return false;
  if (signalled_) {
    PyErr_Clear();  // the first exception is the one the call raises
  } else {
    signalled_.emplace();  // takes the pending exception
  }
  return true;
}

void SignalWatch::raise_if_signalled() {
  if (!signalled_) return;
  py::error_already_set raised = std::move(*signalled_);
  signalled_.reset();
  throw raised;
}

[[noreturn]] void raise_fork_error() { raise_new(errors::exception_class(errors::Class::OrlithError), kForkMessage); }

void register_hooks(py::module_& m) {
  register_function(m, "_block_for_testing", &block_for_testing,
                    "_block_for_testing(seconds)\n--\n\n"
                    "Sleeps for `seconds` on the road every database call takes: the interpreter lock is released "
                    "meanwhile, so other Python threads run. A test hook.",
                    py::arg("seconds"));
  register_function(m, "_hold_next_diagnostic_for_testing", &hold_next_diagnostic_for_testing,
                    "_hold_next_diagnostic_for_testing(seconds)\n--\n\n"
                    "Makes the next diagnostic_query() or explain() in this process, on any handle, wait for "
                    "`seconds` once Ctrl-C and close() can stop it and before its statement first steps, with the "
                    "interpreter lock released: a stop sent meanwhile arrives in that gap. A test hook.",
                    py::arg("seconds"));
  register_function(m, "_mark_forked", &mark_forked,
                    "_mark_forked()\n--\n\n"
                    "Marks this process as a fork() child: every Database opened before it raises OrlithError from "
                    "each later call (close() included) instead of hanging on threads that did not survive the fork, "
                    "and is left alone when collected. Databases opened after it work. The orlith package registers "
                    "it with os.register_at_fork(after_in_child=...).");
}

}  // namespace orlith::py_binding::runtime
