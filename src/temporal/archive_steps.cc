// The archive steps shared by sessions, lineage archiving and rehydration.
#include "temporal/archive_steps.h"

#include <string>
#include <vector>

#include "error/classify.h"
#include "error/try.h"
#include "integrity/rebuild.h"
#include "schema/ddl.h"
#include "util/template_fill.h"

namespace orlith::temporal::archive {

namespace {

// The marker is a one-column table that holds no rows, and only its presence counts. The statement
// has no IF NOT EXISTS, so create_marker fails while a marker is already there, and drop_marker
// fails when there is none.
constexpr std::string_view kCreateMarker = "CREATE TABLE {} (x)";
constexpr std::string_view kDropMarker = "DROP TABLE {}";

// This matches tables whose names begin with the literal "embeddings_". The underscore is escaped
// so that LIKE does not read it as a one-character wildcard, which would also let in names such as
// "embeddingsX".
constexpr std::string_view kEmbeddingTables =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'embeddings\\_%' ESCAPE '\\'";
constexpr std::string_view kAnnotations = "analytics_annotations";
// {0} is the dependent table and {1} is the caller's condition over concepts. Both are spliced in
// as text, and values reach the statement only through named parameters.
constexpr std::string_view kDeleteDependents = "DELETE FROM {} WHERE concept_id IN (SELECT id FROM concepts WHERE {})";

// MIN over an empty log still yields one row, holding NULL, and hot_log_horizon reads that as no
// horizon.
constexpr std::string_view kOldestSeq = "SELECT MIN(seq_id) FROM transaction_log";

constexpr std::string_view kKeyTable = "archived_keys";
constexpr std::string_view kKeyColumns = "source_id, target_id, edge_type, valid_from, branch_id";
// The key table lives in the temp schema, so only this connection sees it. A repair that failed
// leaves it behind, and CREATE TABLE AS fails on a taken name, so collecting drops any leftover
// first.
constexpr std::string_view kDropLeftoverKeys = "DROP TABLE IF EXISTS temp.{}";
constexpr std::string_view kCollectKeys = "CREATE TEMP TABLE {} AS SELECT DISTINCT {} FROM links WHERE {}";
constexpr std::string_view kDropKeys = "DROP TABLE temp.{}";

// Prepares `sql`, binds the named parameters and runs it; returns the rows it changed.
sqlite::Result<std::uint64_t> run_named(sqlite::Connection& conn, std::string_view sql,
                                        std::span<const NamedParam> params) {
  ORLITH_ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
  for (const auto& p : params) {
    ORLITH_TRY(stmt.bind(p.name, p.value));
  }
  ORLITH_TRY(stmt.run());
  return static_cast<std::uint64_t>(conn.changes());
}

}  // namespace

Result<std::uint64_t> execute_named(sqlite::Connection& conn, std::string_view sql,
                                    std::span<const NamedParam> params) {
  // The count comes from the connection's changes(), which covers only the last statement run, so
  // rows written by triggers are not counted.
  ORLITH_ASSIGN_OR_RETURN(auto changed, run_named(conn, sql, params));
  return changed;
}

Result<void> create_marker(sqlite::Connection& conn) {
  auto r = execute_named(conn, util::fill(kCreateMarker, {schema::ddl::ARCHIVE_SESSION_MARKER}));
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> drop_marker(sqlite::Connection& conn) {
  auto r = execute_named(conn, util::fill(kDropMarker, {schema::ddl::ARCHIVE_SESSION_MARKER}));
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::optional<std::int64_t>> hot_log_horizon(sqlite::Connection& conn) {
  ORLITH_ASSIGN_OR_RETURN(auto value, conn.query_value(kOldestSeq));
  if (!value) return std::nullopt;
  // A non-NULL value that is not an integer also gives no horizon rather than an error.
  if (const auto* seq = std::get_if<std::int64_t>(&*value)) return *seq;
  return std::nullopt;
}

Result<std::uint64_t> delete_guarded(sqlite::Connection& conn, std::string_view table, std::string_view sql,
                                     std::span<const NamedParam> params) {
  // This calls run_named directly, so the engine's raw error reaches classify. With the Delete
  // context, classify can turn a delete-guard refusal into ArchiveViolation naming `table`.
  auto deleted = run_named(conn, sql, params);
  if (!deleted) {
    return std::unexpected(error::classify(conn, deleted.error(), error::ErrorContext::Delete{table}));
  }
  return *deleted;
}

Result<void> collect_archived_keys(sqlite::Connection& conn, std::string_view predicate,
                                   std::span<const NamedParam> params) {
  ORLITH_TRY(execute_named(conn, util::fill(kDropLeftoverKeys, {kKeyTable})));
  ORLITH_TRY(execute_named(conn, util::fill(kCollectKeys, {kKeyTable, kKeyColumns, predicate}), params));
  return {};
}

Result<void> repair_archived_keys(sqlite::Connection& conn) {
  // The repair runs before the drop. If the repair fails, ORLITH_TRY returns before the drop, the
  // table stays, and the next collect_archived_keys drops it.
  ORLITH_TRY(integrity::rebuild::repair_keys_within(conn, kKeyTable));
  ORLITH_TRY(execute_named(conn, util::fill(kDropKeys, {kKeyTable})));
  return {};
}

Result<void> delete_concept_dependents(sqlite::Connection& conn, std::string_view condition,
                                       std::span<const NamedParam> params) {
  // Annotations go first, then each embedding table in the order the catalogue query returns them.
  std::vector<std::string> tables{std::string(kAnnotations)};
  {
    ORLITH_ASSIGN_OR_RETURN(auto stmt, conn.prepare(kEmbeddingTables));
    for (;;) {
      ORLITH_ASSIGN_OR_RETURN(auto row, stmt.step());
      if (!row) break;
      ORLITH_ASSIGN_OR_RETURN(auto name, stmt.text(0));
      tables.push_back(std::move(name));
    }
  }
  for (const auto& table : tables) {
    // Every table's DELETE binds the same named parameters, so `condition` must use only names
    // that `params` supplies.
    ORLITH_TRY(execute_named(conn, util::fill(kDeleteDependents, {table, condition}), params));
  }
  return {};
}

}  // namespace orlith::temporal::archive
