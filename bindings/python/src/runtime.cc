// The fork flag and the two module functions built on it.
#include "runtime.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "args.h"
#include "errors.h"
#include "module.h"
#include "timestamps.h"
#include "util/display.h"

namespace orlith::py_binding::runtime {
namespace {

// Written only by mark_forked, only to true; read at the start of every call.
std::atomic<bool> g_forked{false};

constexpr const char* kForkMessage =
    "this process is a fork() child, and the Orlith runtime did not survive the fork \u2014 its worker threads "
    "exist only in the parent, so this call would hang rather than fail. Use the 'spawn' start method "
    "(multiprocessing.set_start_method('spawn'), already the default on Windows and macOS), or open the database "
    "after forking rather than before.";

void mark_forked() { g_forked.store(true, std::memory_order_seq_cst); }

// Sleeps in bounded slices: one sleep_for of a huge span would overflow the clock's
// arithmetic inside the standard library.
void sleep_seconds(double seconds) {
  constexpr double kSlice = 86'400.0;
  while (seconds > 0) {
    const double slice = seconds < kSlice ? seconds : kSlice;
    std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(slice * 1e9))));
    seconds -= slice;
  }
}

void block_for_testing(const py::object& seconds_arg) {
  const double seconds = arg_float(seconds_arg, "seconds");
  if (!std::isfinite(seconds) || seconds < 0 || seconds >= timestamps::kSpanLimitSeconds) {
    raise_new(PyExc_ValueError, "seconds must be a finite, non-negative number below 2**64, got " +
                                    util::display::plain_float(seconds));
  }
  block_on([seconds] {
    sleep_seconds(seconds);
    return 0;
  });
}

}  // namespace

bool forked() { return g_forked.load(std::memory_order_seq_cst); }

bool SignalWatch::handlers_raised() {
  py::gil_scoped_acquire held;
  if (PyErr_CheckSignals() == 0) return false;
  signalled_.emplace();  // takes the pending exception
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
                    "meanwhile, so other Python threads run, and a fork child is refused. A test hook.",
                    py::arg("seconds"));
  register_function(m, "_mark_forked", &mark_forked,
                    "_mark_forked()\n--\n\n"
                    "Marks this process as a fork() child for good; every later database call raises OrlithError "
                    "instead of hanging on state that did not survive the fork. The orlith package registers it "
                    "with os.register_at_fork(after_in_child=...). It makes forking fail loudly; it does not make it "
                    "work: use the 'spawn' start method.");
}

}  // namespace orlith::py_binding::runtime
