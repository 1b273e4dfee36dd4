// The archive session by cutoff and its predicates. How the rows move (two transactions,
// one per file, the ledger giving up only what the archive holds) is archive_move's.
#include "temporal/archive.h"

#include <array>
#include <string>

#include "error/try.h"
#include "temporal/archive_move.h"
#include "temporal/archive_trust.h"
#include "util/log.h"
#include "util/template_fill.h"

namespace orlith::temporal::archive {

// Every unqualified column and every "links." here binds to the row of the statement the predicate
// is filled into ("FROM links WHERE {}" or "DELETE FROM links WHERE {}"), so that table must stay
// unaliased. The first branch takes a version with a later version of the same interval on the
// same lineage, unless some branch forked in between; that fork could have seen this version as
// the newest. The fork test looks at every branch, not only children of this lineage.
constexpr std::string_view LINKS_ARCHIVABLE =
    "recorded_at < :cutoff AND (\n"
    "EXISTS (\n"
    "SELECT 1 FROM links newer\n"
    "WHERE newer.source_id   = links.source_id\n"
    "AND newer.target_id   = links.target_id\n"
    "AND newer.edge_type   = links.edge_type\n"
    "AND newer.valid_from  = links.valid_from\n"
    "AND newer.branch_id   = links.branch_id\n"
    "AND newer.recorded_at > links.recorded_at\n"
    "AND NOT EXISTS (\n"
    "SELECT 1 FROM branches b\n"
    "WHERE b.forked_at IS NOT NULL\n"
    "AND b.forked_at >= links.recorded_at\n"
    "AND b.forked_at <  newer.recorded_at\n"
    ")\n"
    ")\n"
    "OR (valid_to <> '9999-12-31T23:59:59.999999Z' AND valid_to <= :cutoff\n"
    "AND NOT EXISTS (\n"
    "SELECT 1 FROM links other\n"
    "WHERE other.source_id  = links.source_id\n"
    "AND other.target_id  = links.target_id\n"
    "AND other.edge_type  = links.edge_type\n"
    "AND other.valid_from = links.valid_from\n"
    "AND other.branch_id <> links.branch_id\n"
    ")\n"
    "AND NOT EXISTS (\n"
    "SELECT 1 FROM links older, branches b\n"
    "WHERE older.source_id   = links.source_id\n"
    "AND older.target_id   = links.target_id\n"
    "AND older.edge_type   = links.edge_type\n"
    "AND older.valid_from  = links.valid_from\n"
    "AND older.branch_id   = links.branch_id\n"
    "AND older.recorded_at < links.recorded_at\n"
    "AND b.forked_at IS NOT NULL\n"
    "AND b.forked_at >= older.recorded_at\n"
    "AND b.forked_at <  links.recorded_at\n"
    "))\n"
    ")";

// The same superseded test as for links, keyed by entity and lineage and ordered by seq_id, with
// the fork window taken from recorded_at. Example: entity E on one lineage has seq 5 at t1 and seq
// 9 at t3, and a branch forked at t2 with t1 <= t2 < t3, so seq 5 stays hot.
constexpr std::string_view LOG_ARCHIVABLE =
    "recorded_at < :cutoff AND EXISTS (\n"
    "SELECT 1 FROM transaction_log newer\n"
    "WHERE newer.entity_id = transaction_log.entity_id\n"
    "AND newer.branch_id = transaction_log.branch_id\n"
    "AND newer.seq_id    > transaction_log.seq_id\n"
    "AND NOT EXISTS (\n"
    "SELECT 1 FROM branches b\n"
    "WHERE b.forked_at IS NOT NULL\n"
    "AND b.forked_at >= transaction_log.recorded_at\n"
    "AND b.forked_at <  newer.recorded_at\n"
    ")\n"
    ")";

namespace {
// {} narrows which hot links still count as naming the concept.
constexpr std::string_view kConceptsArchivable =
    "retired = 1\n"
    "AND recorded_at < :cutoff\n"
    "AND valid_to    < :cutoff\n"
    "AND NOT EXISTS (\n"
    "SELECT 1 FROM links\n"
    "WHERE (links.source_id = concepts.id\n"
    "OR links.target_id = concepts.id){}\n"
    ")";
}  // namespace

// The empty fill leaves the links test bare, so any hot link that names the concept keeps it hot.
// This is only right once the session's links delete has run.
const std::string CONCEPTS_ARCHIVABLE = util::fill(kConceptsArchivable, {""});
// The copy runs while the moving links are still hot. Adding "NOT (LINKS_ARCHIVABLE)" inside the
// links subquery makes those links not count, so this picks the same concepts the later delete
// picks. Inside that subquery, the unqualified recorded_at and valid_to bind to the inner links
// row, not to concepts, because the innermost FROM is searched first.
const std::string CONCEPTS_ARCHIVABLE_BEFORE_LINKS_MOVE =
    util::fill(kConceptsArchivable, {util::fill("\nAND NOT ({})", {LINKS_ARCHIVABLE})});

// OR IGNORE skips rows whose primary key the archive already holds, so the change count covers
// only new rows. The explicit column lists mean the column order of neither table matters.
constexpr std::string_view COPY_LINKS =
    "INSERT OR IGNORE INTO cold.links\n"
    "(source_id, target_id, edge_type, valid_from, recorded_at,\n"
    "valid_to, weight, properties, branch_id)\n"
    "SELECT source_id, target_id, edge_type, valid_from, recorded_at,\n"
    "valid_to, weight, properties, branch_id\n"
    "FROM links WHERE {}";
// rowid_pk is carried over as well. cold.concepts is keyed by id alone, so a second row with a
// held id is ignored.
constexpr std::string_view COPY_CONCEPTS =
    "INSERT OR IGNORE INTO cold.concepts\n"
    "(rowid_pk, id, title, content, embedding_model,\n"
    "valid_from, valid_to, recorded_at, retired, branch_id)\n"
    "SELECT rowid_pk, id, title, content, embedding_model,\n"
    "valid_from, valid_to, recorded_at, retired, branch_id\n"
    "FROM concepts WHERE {}";
// seq_id is copied as is, so cold log rows keep the ledger's sequence numbers. This is what lets a
// horizon (the lowest hot seq_id) split history between the two files.
constexpr std::string_view COPY_LOG =
    "INSERT OR IGNORE INTO cold.transaction_log\n"
    "(seq_id, table_name, entity_id, operation, payload, recorded_at, branch_id)\n"
    "SELECT seq_id, table_name, entity_id, operation, payload, recorded_at, branch_id\n"
    "FROM transaction_log WHERE {}";
constexpr std::string_view DELETE_LINKS = "DELETE FROM links WHERE {}";
constexpr std::string_view DELETE_CONCEPTS = "DELETE FROM concepts WHERE {}";
constexpr std::string_view DELETE_LOG = "DELETE FROM transaction_log WHERE {}";

namespace {

constexpr std::string_view kTarget = "orlith::temporal::archive";
constexpr std::string_view kHorizonUnrecorded =
    "archive: the session moved its rows, but the archive could not record its horizon: {}";

// Positional parameters, bound from the session's row array in the order stamp, cutoff, horizon.
constexpr std::string_view kRecordHorizon =
    "INSERT INTO cold.archive_horizon (archived_at, cutoff, horizon) VALUES (?1, ?2, ?3)";

}  // namespace

Result<ArchiveReport> archive_session(sqlite::Connection& conn, std::string_view cutoff, std::string_view stamp) {
  // The cutoff is copied into a std::string, the form sqlite::Value holds text in, and it is
  // shared by every predicate that names :cutoff.
  const std::array<NamedParam, 1> params{NamedParam{":cutoff", std::string(cutoff)}};
  // The concept copy and the concept delete take different predicates because links are deleted
  // between them. The three remaining fields are left empty for a session by cutoff.
  const Move move{
      .links = LINKS_ARCHIVABLE,
      .concepts_to_copy = CONCEPTS_ARCHIVABLE_BEFORE_LINKS_MOVE,
      .concepts = CONCEPTS_ARCHIVABLE,
      .log = LOG_ARCHIVABLE,
      .params = params,
      .refuse = {},
      .copy_record = {},
      .delete_record = {},
  };
  // On failure the error goes back unchanged and no horizon row is written.
  auto report = move_to_cold(conn, move);
  if (!report) return report;

  // A third transaction, in the archive alone: the horizon is known only once the
  // ledger has given its rows up. The rows have moved whatever happens here; a horizon
  // that cannot be recorded costs the archive one line of its own record, which
  // nothing reads back.
  const std::array<sqlite::Value, 3> row{std::string(stamp), std::string(cutoff),
                                         report->horizon ? sqlite::Value(*report->horizon) : sqlite::Value()};
  // When the report has no horizon (an empty hot log), the third value is a default Value, so the
  // row stores NULL.
  if (auto r = conn.execute(kRecordHorizon, row); !r) {
    log::warn(std::string(kTarget), util::fill(kHorizonUnrecorded, {r.error().message}));
  }
  // The report is returned even when the horizon row failed; that failure reached only the warning
  // log.
  return report;
}

Result<ArchiveReport> archive(sqlite::Connection& conn, std::string_view cutoff, std::string_view stamp,
                              const std::filesystem::path& archive_path) {
  // The lambda captures the arguments by reference and runs inside the writing session, between
  // its attach and its detach of the archive.
  return writing_session(conn, archive_path, "archive", [&] { return archive_session(conn, cutoff, stamp); });
}

}  // namespace orlith::temporal::archive
