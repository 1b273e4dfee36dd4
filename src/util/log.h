// A tiny logging facade: structured events with a level, a target (the emitting
// module's path, "orlith::util::clock") and fields. No sink is installed by default,
// so events go nowhere unless an application or a test installs one.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orlith::log {

enum class Level { Warn, Info, Debug };

const char* level_name(Level level);

struct Field {
  std::string name;
  std::string value;
  bool operator==(const Field&) const = default;
};

struct Event {
  Level level;
  std::string target;
  std::string message;       // the formatted text, also present as the field "message"
  std::vector<Field> fields;  // "message" first, then the event's own fields

  // The value of the named field, or nullptr.
  const std::string* field(const std::string& name) const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

// Installs `sink` for the whole process (nullptr removes it); returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
// True when a sink is installed, so callers can skip formatting otherwise.
bool enabled();

// The sink slot's lock, for a caller that forks: taken just before fork() and let go
// just after it in the parent and in the child, so a child never inherits it held by a
// thread it does not have.
void lock_for_fork();
void unlock_after_fork();

void emit(Level level, std::string target, std::string message, std::vector<Field> fields = {});

inline void warn(std::string target, std::string message, std::vector<Field> fields = {}) {
  emit(Level::Warn, std::move(target), std::move(message), std::move(fields));
}
inline void info(std::string target, std::string message, std::vector<Field> fields = {}) {
  emit(Level::Info, std::move(target), std::move(message), std::move(fields));
}
inline void debug(std::string target, std::string message, std::vector<Field> fields = {}) {
  emit(Level::Debug, std::move(target), std::move(message), std::move(fields));
}

// Keeps every event it is given; for tests.
class CapturingSink : public Sink {
 public:
  void write(const Event& event) override;
  std::vector<Event> events() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;  // guarded by mutex_
};

// Installs a capturing sink for its lifetime and restores the previous sink after.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<Event> events() const { return sink_->events(); }

 private:
  std::shared_ptr<CapturingSink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace orlith::log
