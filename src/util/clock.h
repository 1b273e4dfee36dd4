// The ledger clock: transaction time is stamped by the ledger, never by a caller, with
// canonical stamps that strictly increase even when the wall clock stalls or steps
// back. Continuity across restarts comes only from the floor that an opening database
// reads from its stored stamps (connection/clock_floor.h) and raises the clock to.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error/db_error.h"
#include "util/timestamp.h"

namespace orlith::util::clock {

using timestamp::Instant;

// parse and format of util/timestamp, under the names the clocks and the opening of a
// database use.
Result<Instant> parse_iso8601_utc(std::string_view text);
std::string format_iso8601_utc(Instant instant);

// Shared by pointer between the engine handle, the write actor and the binding; every
// operation is safe from any thread and cannot fail.
class Clock {
 public:
  virtual ~Clock() = default;
  // The canonical text of a new stamp, strictly later than every earlier one.
  virtual std::string now() = 0;
  // Every stamp issued afterwards lies strictly after `floor`.
  virtual void raise_floor(Instant floor) = 0;
};

// A wall-clock reading in whole microseconds.
using WallClock = std::function<Instant()>;
// The system's wall clock, truncated to whole microseconds.
Instant wall_now();

class SystemClock final : public Clock {
 public:
  // `last_issued` is treated as the last stamp already handed out. `wall` is the
  // reading source (the system's by default; tests step it by hand).
  explicit SystemClock(Instant last_issued, WallClock wall = wall_now);
  // Holding the database's floor when there is one, else the current wall time.
  static std::shared_ptr<SystemClock> starting_from(std::optional<Instant> floor);

  std::string now() override;
  void raise_floor(Instant floor) override;

 private:
  WallClock wall_;
  std::mutex mutex_;
  Instant last_issued_;  // guarded by mutex_
};

// The settable test clock: issues its next instant, then moves it on by 1 µs.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Instant first);

  // The stamp `now` would issue next, without issuing it.
  std::string peek() const;
  // Moves the next stamp forward by `span`; the binding refuses zero and negative spans.
  // False, the clock unchanged, when the instant would pass what an Instant holds.
  [[nodiscard]] bool advance(std::chrono::microseconds span);

  std::string now() override;
  void raise_floor(Instant floor) override;

 private:
  mutable std::mutex mutex_;
  Instant next_;  // guarded by mutex_
};

}  // namespace orlith::util::clock
