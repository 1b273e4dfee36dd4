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

// The floor's own statement reads concepts, which has no index on recorded_at; the log
// holds a row for every stamped concept and link, so its time index answers alone.
// Each maximum stands in an arm of its own, so each stays a single probe.
constexpr std::string_view kNewestLoggedStamp =
    "SELECT MAX(recorded_at) FROM (\n"
    "                 SELECT MAX(recorded_at) AS recorded_at FROM transaction_log\n"
    "                 UNION ALL\n"
    "                 SELECT MAX(forked_at) AS recorded_at FROM branches WHERE parent_id IS NOT NULL\n"
    "             )";

// The instant of the one value a newest-stamp statement yields: none for no row, NULL
// (nothing stored yet) or a text that does not parse (logged at WARN).
std::optional<Instant> stored_instant(const std::optional<sqlite::Value>& row) {
  if (!row) return std::nullopt;
  const std::string* stored = std::get_if<std::string>(&*row);
  if (stored == nullptr) return std::nullopt;
  auto parsed = parse_iso8601_utc(*stored);
  if (!parsed) {
    log::warn(kLogTarget, fmt::format("clock: failed to parse MAX(recorded_at)={}: {}; no floor applied", *stored,
                                      parsed.error().message()));
    return std::nullopt;
  }
  return *parsed;
}

}  // namespace

Result<std::optional<Instant>> recorded_at_floor(sqlite::Connection& conn, const FutureStamps& policy) {
  return recorded_at_floor(conn, policy, util::clock::wall_now());
}

Result<std::optional<Instant>> recorded_at_floor(sqlite::Connection& conn, const FutureStamps& policy,
                                                 Instant wall_now) {
  ORLITH_ASSIGN_OR_RETURN(auto row, conn.query_value(kNewestStampSql));
  const std::optional<Instant> floor = stored_instant(row);
  if (!floor) return floor;
  ORLITH_TRY(refuse_future_stamp(*floor, std::get<std::string>(*row), policy, wall_now, error::kOpening));
  return floor;
}

Result<void> refuse_future_stamp(Instant stamp, std::string_view stored, const FutureStamps& policy,
                                 Instant wall_now, std::string_view operation) {
  const auto tolerance = policy.tolerance();
  if (!tolerance) return {};
  // A huge tolerance must not wrap the limit into the past; it pins at the open end.
  const Instant limit = timestamp::saturating_add(wall_now, tolerance->count() < 0 ? 0 : tolerance->count());
  if (stamp > limit) {
    return std::unexpected(
        DbError::future_recorded_at(std::string(stored), format_iso8601_utc(limit), std::string(operation)));
  }
  return {};
}

Result<std::optional<StoredStamp>> newest_stored_stamp(sqlite::Connection& conn) {
  ORLITH_ASSIGN_OR_RETURN(auto stmt, conn.cached(kNewestLoggedStamp));
  ORLITH_ASSIGN_OR_RETURN(auto row, stmt->step());
  if (!row || stmt->column_type(0) != sqlite::ColumnType::Text) return std::optional<StoredStamp>{};
  ORLITH_ASSIGN_OR_RETURN(auto text, stmt->text(0));
  const auto at = stored_instant(sqlite::Value(text));
  if (!at) return std::optional<StoredStamp>{};
  return std::optional<StoredStamp>(StoredStamp{*at, std::move(text)});
}

}  // namespace orlith::connection
