// The two transactions of a move. Within the delete, the order of the steps is what
// keeps the ledger consistent: the marker exists before the first delete; the keys are
// collected before the links go; links go before concepts, so the concept condition
// sees only the links that stay; the horizon is read after the last log delete.
#include "temporal/archive_move.h"

#include "error/try.h"
#include "temporal/archive_identity.h"
#include "util/template_fill.h"

namespace orlith::temporal::archive {

namespace {

// The archive holds this very row: a row is identified by the cold key (so the lookup
// is one index probe) and then compared column by column.
constexpr std::string_view kLinkHeld =
    "({}) AND EXISTS (\n"
    "SELECT 1 FROM cold.links archived\n"
    "WHERE archived.source_id = links.source_id\n"
    "AND archived.target_id = links.target_id\n"
    "AND archived.edge_type = links.edge_type\n"
    "AND archived.valid_from = links.valid_from\n"
    "AND archived.recorded_at = links.recorded_at\n"
    "AND archived.branch_id = links.branch_id\n"
    "AND archived.valid_to = links.valid_to\n"
    "AND archived.weight = links.weight\n"
    "AND archived.properties = links.properties\n"
    ")";
constexpr std::string_view kLogRowHeld =
    "({}) AND EXISTS (\n"
    "SELECT 1 FROM cold.transaction_log archived\n"
    "WHERE archived.seq_id = transaction_log.seq_id\n"
    "AND archived.table_name = transaction_log.table_name\n"
    "AND archived.entity_id = transaction_log.entity_id\n"
    "AND archived.operation = transaction_log.operation\n"
    "AND archived.payload = transaction_log.payload\n"
    "AND archived.recorded_at = transaction_log.recorded_at\n"
    "AND archived.branch_id = transaction_log.branch_id\n"
    ")";
constexpr std::string_view kHeld = "({}) AND {}";

Result<void> step(const std::function<Result<void>(sqlite::Connection&)>& hook, sqlite::Connection& conn) {
  if (!hook) return {};
  return hook(conn);
}

// Transaction 1: the copies, committed in the archive alone. Returns the rows the
// archive gained, links and log (the concepts' count is the delete's).
Result<ArchiveReport> copy(sqlite::Connection& conn, const Move& move) {
  ArchiveReport report;
  ORLITH_ASSIGN_OR_RETURN(auto tx, sqlite::ImmediateTransaction::begin(conn));
  ORLITH_TRY(claim_archive(conn));
  ORLITH_TRY(step(move.refuse, conn));

  auto links = execute_named(conn, util::fill(COPY_LINKS, {move.links}), move.params);
  if (!links) return std::unexpected(links.error());
  report.links_archived = *links;
  ORLITH_TRY(execute_named(conn, util::fill(COPY_CONCEPTS, {move.concepts_to_copy}), move.params));
  auto log_rows = execute_named(conn, util::fill(COPY_LOG, {move.log}), move.params);
  if (!log_rows) return std::unexpected(log_rows.error());
  report.log_entries_archived = *log_rows;
  ORLITH_TRY(step(move.copy_record, conn));

  ORLITH_TRY(tx.commit());
  return report;
}

// Transaction 2: the deletes of what the archive holds, committed in the ledger alone.
Result<void> give_up(sqlite::Connection& conn, const Move& move, ArchiveReport& report) {
  const std::string links = util::fill(kLinkHeld, {move.links});
  const std::string concepts = held_concepts(move.concepts);
  const std::string log = util::fill(kLogRowHeld, {move.log});

  ORLITH_ASSIGN_OR_RETURN(auto tx, sqlite::ImmediateTransaction::begin(conn));
  ORLITH_TRY(step(move.refuse, conn));
  ORLITH_TRY(create_marker(conn));

  ORLITH_TRY(collect_archived_keys(conn, links, move.params));
  auto deleted = delete_guarded(conn, "links", util::fill(DELETE_LINKS, {links}), move.params);
  if (!deleted) return std::unexpected(deleted.error());
  // With nothing deleted there is nothing to repair; the key table stays until the
  // next collection drops it.
  if (*deleted > 0) {
    ORLITH_TRY(repair_archived_keys(conn));
  }

  ORLITH_TRY(delete_concept_dependents(conn, concepts, move.params));
  auto gone = delete_guarded(conn, "concepts", util::fill(DELETE_CONCEPTS, {concepts}), move.params);
  if (!gone) return std::unexpected(gone.error());
  report.concepts_archived = *gone;

  // The schema's trigger sets the log gap mark for these deletes.
  ORLITH_TRY(delete_guarded(conn, "transaction_log", util::fill(DELETE_LOG, {log}), move.params));
  ORLITH_TRY(step(move.delete_record, conn));

  auto horizon = hot_log_horizon(conn);
  if (!horizon) return std::unexpected(horizon.error());
  report.horizon = *horizon;

  ORLITH_TRY(drop_marker(conn));
  ORLITH_TRY(tx.commit());
  return {};
}

}  // namespace

// `rowid_pk IS` because an archive written before lineages may hold NULL there.
const std::string_view CONCEPT_HELD =
    "EXISTS (\n"
    "SELECT 1 FROM cold.concepts archived\n"
    "WHERE archived.id = concepts.id\n"
    "AND archived.rowid_pk IS concepts.rowid_pk\n"
    "AND archived.title = concepts.title\n"
    "AND archived.content = concepts.content\n"
    "AND archived.embedding_model IS concepts.embedding_model\n"
    "AND archived.valid_from = concepts.valid_from\n"
    "AND archived.valid_to = concepts.valid_to\n"
    "AND archived.recorded_at = concepts.recorded_at\n"
    "AND archived.retired = concepts.retired\n"
    "AND archived.branch_id = concepts.branch_id\n"
    ")";

std::string held_concepts(std::string_view condition) { return util::fill(kHeld, {condition, CONCEPT_HELD}); }

Result<ArchiveReport> move_to_cold(sqlite::Connection& conn, const Move& move) {
  auto report = copy(conn, move);
  if (!report) return report;
  ORLITH_TRY(give_up(conn, move, *report));
  return report;
}

}  // namespace orlith::temporal::archive
