// Rebuild of links_current from the projection, proven by the audit.
#include "integrity/rebuild.h"

#include "error/db_error.h"
#include "integrity/audit.h"
#include "integrity/projection.h"
#include "util/template_fill.h"

namespace orlith::integrity::rebuild {

namespace {

constexpr std::string_view kKeyColumns = "source_id, target_id, edge_type, valid_from, branch_id";
constexpr std::string_view kDeleteKeys = "DELETE FROM links_current WHERE ({}) IN (SELECT {} FROM {})";
constexpr std::string_view kKeyCondition = "({}) IN (SELECT {} FROM {})";
constexpr std::string_view kInsertProjection =
    "INSERT INTO links_current (source_id, target_id, edge_type, valid_from, valid_to, weight, properties, "
    "recorded_at, branch_id) {}";

}  // namespace

Result<RebuildReport> rebuild_within(sqlite::Connection& conn) {
  if (auto r = conn.execute("DELETE FROM links_current"); !r) return std::unexpected(DbError(r.error()));
  const std::string refill = util::fill(kInsertProjection, {latest_belief_projection()});
  if (auto r = conn.execute(refill); !r) return std::unexpected(DbError(r.error()));
  RebuildReport report{.rows_rebuilt = static_cast<std::uint64_t>(conn.changes()), .drift_after = 0};

  auto drift = audit::audit_current(conn);
  if (!drift) {
    if (drift.error().kind() == error::Kind::CurrentDrift) {
      return std::unexpected(DbError::rebuild_failed(drift.error().unsigned_field("n").value_or(0)));
    }
    return std::unexpected(drift.error());
  }
  report.drift_after = *drift;
  return report;
}

Result<RebuildReport> rebuild_current(sqlite::Connection& conn) {
  auto tx = sqlite::ImmediateTransaction::begin(conn);
  if (!tx) return std::unexpected(DbError(tx.error()));
  auto report = rebuild_within(conn);
  if (!report) {
    (void)tx->rollback();  // a failing rollback changes nothing the caller can act on
    return report;
  }
  if (auto r = tx->commit(); !r) return std::unexpected(DbError(r.error()));
  return report;
}

Result<void> repair_keys_within(sqlite::Connection& conn, std::string_view key_table) {
  if (auto r = conn.execute(util::fill(kDeleteKeys, {kKeyColumns, kKeyColumns, key_table})); !r) {
    return std::unexpected(DbError(r.error()));
  }
  const std::string condition = util::fill(kKeyCondition, {kKeyColumns, kKeyColumns, key_table});
  if (auto r = conn.execute(util::fill(kInsertProjection, {projection_where(condition)})); !r) {
    return std::unexpected(DbError(r.error()));
  }
  return {};
}

}  // namespace orlith::integrity::rebuild
