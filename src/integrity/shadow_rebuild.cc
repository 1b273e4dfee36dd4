// The three steps of the shadow rebuild. Fills copy source identifiers in text order,
// so writes behind the cursor are missed; the swap catches up every key written since
// the watermark. Only what sessions take out or put back escapes that catch-up, hence
// the test of the epoch and of the schema cookie. The cookie is read once the shadow
// table is laid: a session before that ran before any fill, which then copied what it
// left.
#include "integrity/shadow_rebuild.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <string>

#include "error/try.h"
#include "integrity/projection.h"
#include "schema/ddl.h"
#include "schema/statistics.h"
#include "util/template_fill.h"

namespace orlith::integrity::shadow {

namespace {

constexpr std::string_view kCurrentTable = "links_current";
constexpr std::string_view kDropTable = "DROP TABLE IF EXISTS {}";
constexpr std::string_view kNewestStamp = "SELECT MAX(recorded_at) FROM links";
constexpr std::string_view kBatchEnd =
    "SELECT MAX(source_id) FROM ( SELECT DISTINCT source_id FROM links WHERE source_id > ?1 ORDER BY source_id "
    "LIMIT {} )";
constexpr std::string_view kInsertInto = "INSERT INTO {} {} {}";
constexpr std::string_view kColumns =
    "(source_id, target_id, edge_type, valid_from, valid_to, weight, properties, recorded_at, branch_id)";
constexpr std::string_view kBatchCondition = "source_id > ?1 AND source_id <= ?2";
// Keys are matched without their lineage: every lineage's row of a touched key is
// projected again, which costs a few rows and needs no lineage reasoning.
constexpr std::string_view kCatchUpCondition =
    "(source_id, target_id, edge_type, valid_from) IN ( SELECT source_id, target_id, edge_type, valid_from FROM "
    "links WHERE recorded_at >= ?1)";
constexpr std::string_view kDeleteWhere = "DELETE FROM {} WHERE {}";
constexpr std::string_view kDropTrigger = "DROP TRIGGER IF EXISTS {}";
constexpr std::string_view kDropCurrent = "DROP TABLE links_current";
constexpr std::string_view kRenameShadow = "ALTER TABLE {} RENAME TO links_current";
constexpr std::string_view kCountCurrent = "SELECT COUNT(*) FROM links_current";
constexpr std::string_view kShadowExists = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1";
constexpr std::string_view kForgetLineage = "DELETE FROM {} WHERE branch_id = ?1";
constexpr std::string_view kSchemaCookie = "PRAGMA main.schema_version";
// What a marker table laid and dropped adds to the schema cookie.
constexpr std::int64_t kCookiePerSession = 2;
constexpr std::string_view kInterrupted =
    "{} archive session(s) committed during the shadow build; their deletions are invisible to a catch-up "
    "keyed on recorded_at. Re-run rebuild_current_chunked.";

// The two triggers on `links` that name links_current, in the order they are dropped
// and laid again. The rename below re-parses every trigger of the schema, so these
// must be gone while no links_current exists.
constexpr std::array<std::string_view, 2> kCurrentTriggers = {"trg_links_current_sync", "trg_links_single_open"};
constexpr std::array<std::string_view, 4> kCurrentIndexes = {"idx_lc_traversal_cover", "idx_lc_open_interval",
                                                             "idx_lc_lineage_cut", "idx_lc_lineage_walk"};

DbError fault(std::string message) { return DbError(sqlite::Error::misuse(std::move(message))); }

Result<void> run(sqlite::Connection& conn, std::string_view sql, std::span<const sqlite::Value> params = {}) {
  ORLITH_TRY(conn.execute(sql, params));
  return {};
}

Result<std::int64_t> schema_cookie(sqlite::Connection& conn) {
  ORLITH_ASSIGN_OR_RETURN(auto cookie, conn.query_int64(kSchemaCookie));
  return cookie;
}

std::unexpected<DbError> interrupted(std::uint64_t sessions) {
  return std::unexpected(DbError::rebuild_interrupted(util::fill(kInterrupted, {std::to_string(sessions)})));
}

// Sessions counted by a schema cookie that moved from `began` to `now`: two per marker
// laid and dropped, rounded up.
std::uint64_t sessions_by_cookie(std::int64_t began, std::int64_t now) {
  const std::int64_t moved = now > began ? now - began : began - now;
  return static_cast<std::uint64_t>((moved + kCookiePerSession - 1) / kCookiePerSession);
}

// The sessions that committed since the build began, by the larger of the two
// measures: this handle's epoch counts its own (also those that changed nothing in the
// file), the cookie those of every connection, two per marker laid and dropped (a
// rehydration that quiets the log for some concepts only lays it more than once, and
// counts as more). Both only grow, so a difference is taken from the larger side and
// never wraps.
std::uint64_t sessions_since(const Swap& build, std::uint64_t current_epoch, std::int64_t cookie) {
  const std::uint64_t by_epoch = current_epoch > build.epoch ? current_epoch - build.epoch : build.epoch - current_epoch;
  return std::max(by_epoch, sessions_by_cookie(build.schema_cookie, cookie));
}

// The schema statement that lays `name`, taken from the schema's own texts so the
// swapped table gets exactly what a new ledger gets.
Result<std::string_view> laying_statement(std::span<const std::string_view> statements, std::string_view name) {
  auto statement = schema::ddl::statement_naming(statements, name);
  if (!statement) return std::unexpected(fault("the schema lays no " + std::string(name)));
  return *statement;
}

}  // namespace

std::string shadow_ddl() {
  std::string ddl(schema::ddl::CREATE_LINKS_CURRENT);
  ddl.replace(ddl.find(kCurrentTable), kCurrentTable.size(), SHADOW_TABLE);
  return ddl;
}

Result<Begun> begin(sqlite::Connection& conn, std::uint64_t epoch) {
  ORLITH_TRY(run(conn, util::fill(kDropTable, {SHADOW_TABLE})));
  ORLITH_TRY(run(conn, shadow_ddl()));
  ORLITH_ASSIGN_OR_RETURN(auto newest, conn.query_value(kNewestStamp));
  ORLITH_ASSIGN_OR_RETURN(auto cookie, schema_cookie(conn));
  Begun begun{.watermark = std::string(EMPTY_WATERMARK), .epoch = epoch, .schema_cookie = cookie};
  if (newest) {
    if (auto* stamp = std::get_if<std::string>(&*newest)) begun.watermark = std::move(*stamp);
  }
  return begun;
}

Result<Filled> fill_chunk(sqlite::Connection& conn, const Fill& step) {
  // The cookie is read under the write lock, so no other build can lay its shadow table
  // between the test and the copy.
  ORLITH_ASSIGN_OR_RETURN(auto tx, sqlite::ImmediateTransaction::begin(conn));
  if (step.schema_cookie) {
    ORLITH_ASSIGN_OR_RETURN(auto cookie, schema_cookie(conn));
    if (cookie != *step.schema_cookie) {
      // The table goes as it does at an interrupted swap. It may be another build's,
      // laid since: that build then finds the cookie moved at its next step and ends as
      // interrupted too, which costs a re-run and never a wrong table.
      ORLITH_TRY(run(conn, util::fill(kDropTable, {SHADOW_TABLE})));
      ORLITH_TRY(tx.commit());
      return interrupted(sessions_by_cookie(*step.schema_cookie, cookie));
    }
  }
  // Identifiers are never empty, so "" sorts before every one of them.
  const sqlite::Value after = step.cursor.value_or(std::string());
  auto end = conn.query_value(util::fill(kBatchEnd, {std::to_string(FILL_BATCH)}), std::span(&after, 1));
  if (!end) return std::unexpected(DbError(end.error()));
  if (!*end || !std::holds_alternative<std::string>(**end)) return Filled{};

  const std::array<sqlite::Value, 2> range = {after, **end};
  const std::string insert = util::fill(kInsertInto, {SHADOW_TABLE, kColumns, projection_where(kBatchCondition)});
  ORLITH_TRY(run(conn, insert, range));
  ORLITH_TRY(tx.commit());
  return Filled{.next = std::get<std::string>(**end)};
}

Result<Swapped> swap(sqlite::Connection& conn, const Swap& build, std::uint64_t current_epoch) {
  // Leaving early drops `tx`, which rolls the whole swap back. The cookie is read under
  // the write lock, so no session can commit between the test and the swap.
  ORLITH_ASSIGN_OR_RETURN(auto tx, sqlite::ImmediateTransaction::begin(conn));
  ORLITH_ASSIGN_OR_RETURN(auto cookie, schema_cookie(conn));
  if (const std::uint64_t moved = sessions_since(build, current_epoch, cookie); moved > 0) {
    ORLITH_TRY(run(conn, util::fill(kDropTable, {SHADOW_TABLE})));
    ORLITH_TRY(tx.commit());
    return interrupted(moved);
  }

  const sqlite::Value mark{build.watermark};
  const std::span<const sqlite::Value> by_mark(&mark, 1);
  ORLITH_TRY(run(conn, util::fill(kDeleteWhere, {SHADOW_TABLE, kCatchUpCondition}), by_mark));
  const std::string catch_up =
      util::fill(kInsertInto, {SHADOW_TABLE, kColumns, projection_where(kCatchUpCondition)});
  ORLITH_TRY(run(conn, catch_up, by_mark));

  for (std::string_view trigger : kCurrentTriggers) {
    ORLITH_TRY(run(conn, util::fill(kDropTrigger, {trigger})));
  }
  ORLITH_TRY(run(conn, kDropCurrent));
  ORLITH_TRY(run(conn, util::fill(kRenameShadow, {SHADOW_TABLE})));
  for (std::string_view index : kCurrentIndexes) {
    auto statement = laying_statement(schema::ddl::CREATE_INDICES, index);
    if (!statement) statement = laying_statement(schema::ddl::READ_INDICES, index);
    if (!statement) return std::unexpected(statement.error());
    ORLITH_TRY(run(conn, *statement));
  }
  for (std::string_view trigger : kCurrentTriggers) {
    ORLITH_ASSIGN_OR_RETURN(auto statement, laying_statement(schema::ddl::TRIGGERS, trigger));
    ORLITH_TRY(run(conn, statement));
  }
  // Dropping links_current dropped its statistics with it.
  ORLITH_TRY(schema::statistics::install_missing(conn));

  ORLITH_ASSIGN_OR_RETURN(auto count, conn.query_value(kCountCurrent));
  Swapped swapped;
  if (count) {
    if (auto* rows = std::get_if<std::int64_t>(&*count); rows && *rows > 0) {
      swapped.rows = static_cast<std::uint64_t>(*rows);
    }
  }
  ORLITH_TRY(tx.commit());
  return swapped;
}

Result<void> forget_lineage(sqlite::Connection& conn, std::string_view branch) {
  const sqlite::Value shadow{std::string(SHADOW_TABLE)};
  ORLITH_ASSIGN_OR_RETURN(auto exists, conn.query_value(kShadowExists, std::span(&shadow, 1)));
  if (!exists) return {};
  const sqlite::Value lineage{std::string(branch)};
  return run(conn, util::fill(kForgetLineage, {SHADOW_TABLE}), std::span(&lineage, 1));
}

}  // namespace orlith::integrity::shadow
