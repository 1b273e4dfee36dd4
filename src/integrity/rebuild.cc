// Rebuild of links_current from the projection, proven by the audit.
#include "integrity/rebuild.h"

#include "error/db_error.h"
#include "error/try.h"
#include "integrity/audit.h"
#include "integrity/projection.h"
#include "util/template_fill.h"

namespace orlith::integrity::rebuild {

namespace {

// These five columns identify one row of links_current; both key statements splice them twice, as
// the row value on the left and the subquery's select list over `key_table`.
constexpr std::string_view kKeyColumns = "source_id, target_id, edge_type, valid_from, branch_id";
constexpr std::string_view kDeleteKeys = "DELETE FROM links_current WHERE ({}) IN (SELECT {} FROM {})";
constexpr std::string_view kKeyCondition = "({}) IN (SELECT {} FROM {})";
constexpr std::string_view kInsertProjection =
    "INSERT INTO links_current (source_id, target_id, edge_type, valid_from, valid_to, weight, properties, "
    "recorded_at, branch_id) {}";

}  // namespace

Result<RebuildReport> rebuild_within(sqlite::Connection& conn) {
  ORLITH_TRY(conn.execute("DELETE FROM links_current"));
  const std::string refill = util::fill(kInsertProjection, {latest_belief_projection()});
  ORLITH_TRY(conn.execute(refill));
  // Read right after the refill, so it counts the inserted rows, not the deleted ones.
  RebuildReport report{.rows_rebuilt = static_cast<std::uint64_t>(conn.changes()), .drift_after = 0};

  auto drift = audit::audit_current(conn);
  if (!drift) {
    // Drift right after a fresh refill means the refill did not reproduce the projection, so it is
    // reported as RebuildFailed with the same count.
    if (drift.error().kind() == error::Kind::CurrentDrift) {
      return std::unexpected(DbError::rebuild_failed(drift.error().unsigned_field("n").value_or(0)));
    }
    return std::unexpected(drift.error());
  }
  report.drift_after = *drift;
  return report;
}

Result<RebuildReport> rebuild_current(sqlite::Connection& conn) {
  ORLITH_ASSIGN_OR_RETURN(auto tx, sqlite::ImmediateTransaction::begin(conn));
  auto report = rebuild_within(conn);
  // Undoing the delete and refill keeps links_current's old rows.
  if (!report) {
    (void)tx.rollback();  // a failing rollback changes nothing the caller can act on
    return report;
  }
  ORLITH_TRY(tx.commit());
  return report;
}

Result<void> repair_keys_within(sqlite::Connection& conn, std::string_view key_table) {
  // Deleting first lets the insert rewrite every listed key; a key with no remaining `links` rows
  // has no projected row and stays absent.
  ORLITH_TRY(conn.execute(util::fill(kDeleteKeys, {kKeyColumns, kKeyColumns, key_table})));
  const std::string condition = util::fill(kKeyCondition, {kKeyColumns, kKeyColumns, key_table});
  ORLITH_TRY(conn.execute(util::fill(kInsertProjection, {projection_where(condition)})));
  return {};
}

}  // namespace orlith::integrity::rebuild
