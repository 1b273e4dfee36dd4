// The system clock and the test clock.
#include "util/clock.h"

#include <utility>

namespace orlith::util::clock {

// Wraps util/timestamp for parsing, formatting and wall readings, and implements the two clocks,
// each guarding its instant with a mutex. SystemClock keeps the last stamp issued: now issues the
// wall reading when it is later, else the last stamp plus one, and raise_floor only lifts that
// value. FakeClock holds the next stamp to issue and moves it on after each now.
Result<Instant> parse_iso8601_utc(std::string_view text) { return timestamp::parse(text); }

std::string format_iso8601_utc(Instant instant) { return timestamp::format(instant); }

Instant wall_now() { return timestamp::from_system(std::chrono::system_clock::now()); }

SystemClock::SystemClock(Instant last_issued, WallClock wall) : wall_(std::move(wall)), last_issued_(last_issued) {}

std::shared_ptr<SystemClock> SystemClock::starting_from(std::optional<Instant> floor) {
  return std::make_shared<SystemClock>(floor.value_or(wall_now()));
}

std::string SystemClock::now() {
  std::lock_guard lock(mutex_);
  const Instant reading = wall_();
  // Last 100 and wall 95 issue 101; wall 120 issues 120.
  last_issued_ = reading > last_issued_ ? reading : timestamp::saturating_add(last_issued_, 1);
  return timestamp::format(last_issued_);
}

void SystemClock::raise_floor(Instant floor) {
  std::lock_guard lock(mutex_);
  if (floor > last_issued_) last_issued_ = floor;
}

FakeClock::FakeClock(Instant first) : next_(first) {}

std::string FakeClock::peek() const {
  std::lock_guard lock(mutex_);
  return timestamp::format(next_);
}

bool FakeClock::advance(std::chrono::microseconds span) {
  std::lock_guard lock(mutex_);
  Instant moved = 0;
  if (__builtin_add_overflow(next_, span.count(), &moved)) return false;
  next_ = moved;
  return true;
}

std::string FakeClock::now() {
  std::lock_guard lock(mutex_);
  std::string stamp = timestamp::format(next_);
  next_ = timestamp::saturating_add(next_, 1);
  return stamp;
}

void FakeClock::raise_floor(Instant floor) {
  std::lock_guard lock(mutex_);
  // With next_ 10, a floor of 10 makes it 11; a floor of 9 changes nothing.
  if (floor >= next_) next_ = timestamp::saturating_add(floor, 1);
}

}  // namespace orlith::util::clock
