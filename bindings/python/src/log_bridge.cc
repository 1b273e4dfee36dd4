// The engine sink that queues events for Python, and their delivery to
// logging.getLogger("orlith"): the level mapped, the event's fields and its target in
// the record's `extra`.
#include "log_bridge.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include "args.h"
#include "util/log.h"

namespace orlith::py_binding::log_bridge {
namespace {

namespace py = pybind11;

// logging's numbers for the facade's levels.
constexpr int kDebug = 10;
constexpr int kInfo = 20;
constexpr int kWarning = 30;

// Events wait only until a thread holding the interpreter lock comes by; past this many
// the newest are dropped and counted, and the count is logged with the next delivery.
constexpr std::size_t kQueueCapacity = 1024;
constexpr const char* kDropped =
    "{} engine log events were dropped: the engine emitted them faster than Python took them";
constexpr const char* kBridgeTarget = "orlith::py_binding::log_bridge";

int python_level(log::Level level) {
  switch (level) {
    case log::Level::Warn: return kWarning;
    case log::Level::Info: return kInfo;
    case log::Level::Debug: return kDebug;
  }
  return kWarning;
}

class Bridge final : public log::Sink {
 public:
  explicit Bridge(py::object logger)
      : logger_(std::move(logger)),
        is_enabled_for_(logger_.attr("isEnabledFor")),
        log_(logger_.attr("log")),
        debug_(kDebug) {}

  // Any thread, with or without the interpreter lock: never calls into Python.
  void write(const log::Event& event) override {
    if (event.level == log::Level::Debug && !debug_wanted_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    if (exiting_) return;
    if (queue_.size() < kQueueCapacity) {
      queue_.push_back(event);
    } else {
      ++dropped_;
    }
    waiting_.store(true, std::memory_order_relaxed);
    // Scheduled under mutex_ so that at_exit cannot come between the check and the call:
    // once the interpreter is gone, Py_AddPendingCall would reach freed state.
    if (!scheduled_) scheduled_ = Py_AddPendingCall(&Bridge::deliver_pending, this) == 0;
  }

  bool waiting() const { return waiting_.load(std::memory_order_relaxed); }

  // With the interpreter lock: whether the logger wants DEBUG now. isEnabledFor is asked
  // rather than the level read, so logging.disable and a disabled logger count too.
  void refresh() {
    if (exiting_now_.load(std::memory_order_relaxed)) return;
    PyObject* answer = PyObject_CallOneArg(is_enabled_for_.ptr(), debug_.ptr());
    const int yes = answer == nullptr ? -1 : PyObject_IsTrue(answer);
    Py_XDECREF(answer);
    if (yes < 0) {
      PyErr_Clear();  // a broken logger: keep the answer that was
      return;
    }
    debug_wanted_.store(yes == 1, std::memory_order_relaxed);
  }

  // With the interpreter lock: hands every queued event to the logger, oldest first.
  void deliver() noexcept {
    // A delivery under way (a handler that calls back into the ledger, another thread
    // while this one runs a handler) takes what arrives meanwhile, in order.
    if (delivering_ || exiting_now_.load(std::memory_order_relaxed)) return;
    delivering_ = true;
    py::error_scope keep;  // an exception on its way out of the caller survives delivery
    for (;;) {
      std::deque<log::Event> batch;
      std::size_t dropped = 0;
      {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
        dropped = std::exchange(dropped_, 0);
        waiting_.store(false, std::memory_order_relaxed);
      }
      if (batch.empty() && dropped == 0) break;
      for (const log::Event& event : batch) forward(event);
      if (dropped != 0) {
        forward(log::Event{log::Level::Warn, kBridgeTarget, fmt::format(fmt::runtime(kDropped), dropped), {}});
      }
    }
    delivering_ = false;
  }

  void lock_for_fork() { mutex_.lock(); }
  void unlock_after_fork() { mutex_.unlock(); }
  // In the child, the only thread: what the fields say about other threads is not true
  // here.
  void unlock_after_fork_in_child() {
    queue_.clear();
    dropped_ = 0;
    scheduled_ = false;
    delivering_ = false;
    waiting_.store(false, std::memory_order_relaxed);
    mutex_.unlock();
  }

  // From atexit, while the interpreter is whole: the last delivery, then nothing more
  // is queued, scheduled or delivered. The sink is also taken out of the facade, so an
  // engine thread still running when static objects are destroyed finds no sink to copy.
  void at_exit() {
    deliver();
    {
      std::lock_guard lock(mutex_);
      exiting_ = true;
      exiting_now_.store(true, std::memory_order_relaxed);
      queue_.clear();
    }
    log::set_sink(nullptr);
  }

 private:
  static int deliver_pending(void* self) {
    auto& bridge = *static_cast<Bridge*>(self);
    {
      std::lock_guard lock(bridge.mutex_);
      bridge.scheduled_ = false;
    }
    bridge.deliver();
    return 0;
  }

  void forward(const log::Event& event) noexcept {
    try {
      py::dict extra;
      for (const log::Field& field : event.fields) {
        if (field.name != "message") extra[text(field.name)] = text(field.value);
      }
      extra["target"] = text(event.target);
      log_(python_level(event.level), text(event.message), py::arg("extra") = extra);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("delivering an orlith log event");
    } catch (...) {
      // Nothing a log event carries is worth failing the caller's call over.
    }
  }

  // Python objects, used only with the interpreter lock; the bridge is never destroyed,
  // so they are never released after the interpreter is gone.
  py::object logger_;
  py::object is_enabled_for_;
  py::object log_;
  const py::int_ debug_;

  // DEBUG events come by the search (the filtered planner's decisions), so they are
  // dropped here while nobody wants them. WARN and INFO mark rare, degraded moments:
  // they are always queued and the logger filters them exactly when they are delivered.
  std::atomic<bool> debug_wanted_{false};
  std::atomic<bool> waiting_{false};      // something is queued; a hint read without mutex_
  std::atomic<bool> exiting_now_{false};  // mirrors exiting_ for the paths that hold the interpreter lock
  bool delivering_ = false;               // guarded by the interpreter lock

  std::mutex mutex_;
  std::deque<log::Event> queue_;  // guarded by mutex_
  std::size_t dropped_ = 0;       // guarded by mutex_
  bool scheduled_ = false;        // guarded by mutex_: a pending call is on its way
  bool exiting_ = false;          // guarded by mutex_
};

// Made once and never freed: engine threads may emit until the process ends, after the
// interpreter and this library's static objects are gone.
Bridge* g_bridge = nullptr;  // written once, with the interpreter lock, before any engine call

}  // namespace

void install() {
  if (g_bridge != nullptr) return;  // a second module object in the same process
  py::object logger = py::module_::import("logging").attr("getLogger")("orlith");
  g_bridge = new Bridge(std::move(logger));
  g_bridge->refresh();
  py::module_::import("atexit").attr("register")(py::cpp_function([] { g_bridge->at_exit(); }));
  log::set_sink(std::shared_ptr<log::Sink>(g_bridge, [](log::Sink*) {}));
}

void lock_for_fork() {
  if (g_bridge != nullptr) g_bridge->lock_for_fork();
}

void unlock_after_fork() {
  if (g_bridge != nullptr) g_bridge->unlock_after_fork();
}

void unlock_after_fork_in_child() {
  if (g_bridge != nullptr) g_bridge->unlock_after_fork_in_child();
}

EngineCall::EngineCall() {
  if (g_bridge != nullptr) g_bridge->refresh();
}

EngineCall::~EngineCall() {
  if (g_bridge != nullptr && g_bridge->waiting()) g_bridge->deliver();
}

}  // namespace orlith::py_binding::log_bridge
