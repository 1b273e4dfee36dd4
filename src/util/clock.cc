// The system clock, the test clock and the floor read at open.
#include "util/clock.h"

#include <variant>

#include <fmt/format.h>

#include "util/log.h"

namespace orlith::util::clock {
namespace {

constexpr const char* kLogTarget = "orlith::util::clock";

// A fork can be stamped later than every concept and link row, so fork stamps count
// too: otherwise a restart with the wall clock behind the last fork would stamp writes
// at or before the fork. Only forks: the trunk's created_at is the wall-clock moment the
// file was laid, and counting it would raise a clock the caller set before that moment,
// so a new ledger would not stamp what its caller chose.
constexpr std::string_view kNewestStampSql =
    "SELECT MAX(recorded_at) FROM (\n"
    "                 SELECT MAX(recorded_at) AS recorded_at FROM concepts\n"
    "                 UNION ALL\n"
    "                 SELECT MAX(recorded_at) AS recorded_at FROM links\n"
    "                 UNION ALL\n"
    "                 SELECT MAX(forked_at) AS recorded_at FROM branches WHERE parent_id IS NOT NULL\n"
    "             )";

}  // namespace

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
  if (floor >= next_) next_ = timestamp::saturating_add(floor, 1);
}

Result<std::optional<Instant>> recorded_at_floor(sqlite::Connection& conn, const connection::FutureStamps& policy) {
  return recorded_at_floor(conn, policy, wall_now());
}

Result<std::optional<Instant>> recorded_at_floor(sqlite::Connection& conn, const connection::FutureStamps& policy,
                                                 Instant wall_now) {
  auto row = conn.query_value(kNewestStampSql);
  if (!row) return std::unexpected(DbError(std::move(row.error())));
  if (!*row) return std::optional<Instant>{};
  const std::string* stored = std::get_if<std::string>(&**row);
  if (stored == nullptr) return std::optional<Instant>{};  // NULL: nothing stored yet

  auto floor = parse_iso8601_utc(*stored);
  if (!floor) {
    log::warn(kLogTarget, fmt::format("clock: failed to parse MAX(recorded_at)={}: {}; no floor applied", *stored,
                                      floor.error().message()));
    return std::optional<Instant>{};
  }
  const auto tolerance = policy.tolerance();
  if (!tolerance) return std::optional<Instant>(*floor);
  // A huge tolerance must not wrap the limit into the past; it pins at the open end.
  const Instant limit = timestamp::saturating_add(wall_now, tolerance->count() < 0 ? 0 : tolerance->count());
  if (*floor > limit) return std::unexpected(DbError::future_recorded_at(*stored, format_iso8601_utc(limit)));
  return std::optional<Instant>(*floor);
}

}  // namespace orlith::util::clock
