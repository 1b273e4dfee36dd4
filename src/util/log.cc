// The process-wide sink slot of the logging facade.
#include "util/log.h"

#include <atomic>

namespace orlith::log {

namespace {

std::mutex g_sink_mutex;
std::shared_ptr<Sink> g_sink;           // guarded by g_sink_mutex
std::atomic<bool> g_enabled{false};     // mirrors g_sink != nullptr, read without the lock

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "?";
}

const std::string* Event::field(const std::string& name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_sink_mutex);
  // The flag is stored under the same lock as the slot, so successive set_sink calls always leave
  // it matching the last sink installed.
  g_enabled.store(sink != nullptr, std::memory_order_relaxed);
  return std::exchange(g_sink, std::move(sink));
}

bool enabled() { return g_enabled.load(std::memory_order_relaxed); }

void lock_for_fork() { g_sink_mutex.lock(); }
void unlock_after_fork() { g_sink_mutex.unlock(); }

void emit(Level level, std::string target, std::string message, std::vector<Field> fields) {
  // A cheap early exit: the flag is only a hint, so the pointer is read again under the lock, and
  // a sink removed in between ends at the null check below.
  if (!enabled()) return;
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(g_sink_mutex);
    // Copying the shared_ptr keeps the sink alive through write even if set_sink replaces it
    // meanwhile, and write then runs without holding the slot lock.
    sink = g_sink;
  }
  if (!sink) return;
  // message is copied into the event before it is moved into the first field, so both hold the
  // same text.
  Event event{level, std::move(target), message, {}};
  event.fields.reserve(fields.size() + 1);
  event.fields.push_back({"message", std::move(message)});
  for (auto& f : fields) event.fields.push_back(std::move(f));
  sink->write(event);
}

void CapturingSink::write(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<Event> CapturingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void CapturingSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CapturingSink>()) {
  previous_ = set_sink(sink_);
}

ScopedCapture::~ScopedCapture() { set_sink(std::move(previous_)); }

}  // namespace orlith::log
