// The floor an opening database reads from its stored stamps, and the refusal of one
// too far ahead of the wall clock.
#include "connection/clock_floor.h"

#include <variant>

#include <fmt/format.h>

#include "error/try.h"
#include "util/log.h"
#include "util/timestamp.h"

namespace orlith::connection {
namespace {

using util::clock::Instant;
using util::clock::format_iso8601_utc;
using util::clock::parse_iso8601_utc;
namespace timestamp = util::timestamp;

// The parse failure is logged under the clock's target: it is the clock that goes
// without a floor.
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

Result<std::optional<Instant>> recorded_at_floor(sqlite::Connection& conn, const FutureStamps& policy) {
  return recorded_at_floor(conn, policy, util::clock::wall_now());
}

Result<std::optional<Instant>> recorded_at_floor(sqlite::Connection& conn, const FutureStamps& policy,
                                                 Instant wall_now) {
  ORLITH_ASSIGN_OR_RETURN(auto row, conn.query_value(kNewestStampSql));
  if (!row) return std::optional<Instant>{};
  const std::string* stored = std::get_if<std::string>(&*row);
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

}  // namespace orlith::connection
