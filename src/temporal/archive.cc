// The archive session by cutoff, its predicates and the steps it shares with lineage
// archiving and rehydration, and the window rule. How the rows move (two transactions,
// one per file, the ledger giving up only what the archive holds) is archive_move's.
#include "temporal/archive.h"

#include <array>
#include <string>

#include "error/classify.h"
#include "integrity/rebuild.h"
#include "schema/ddl.h"
#include "temporal/archive_move.h"
#include "util/display.h"
#include "util/log.h"
#include "util/template_fill.h"
#include "util/timestamp.h"

namespace orlith::temporal::archive {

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

const std::string CONCEPTS_ARCHIVABLE = util::fill(kConceptsArchivable, {""});
const std::string CONCEPTS_ARCHIVABLE_BEFORE_LINKS_MOVE =
    util::fill(kConceptsArchivable, {util::fill("\nAND NOT ({})", {LINKS_ARCHIVABLE})});

constexpr std::string_view COPY_LINKS =
    "INSERT OR IGNORE INTO cold.links\n"
    "(source_id, target_id, edge_type, valid_from, recorded_at,\n"
    "valid_to, weight, properties, branch_id)\n"
    "SELECT source_id, target_id, edge_type, valid_from, recorded_at,\n"
    "valid_to, weight, properties, branch_id\n"
    "FROM links WHERE {}";
constexpr std::string_view COPY_CONCEPTS =
    "INSERT OR IGNORE INTO cold.concepts\n"
    "(rowid_pk, id, title, content, embedding_model,\n"
    "valid_from, valid_to, recorded_at, retired, branch_id)\n"
    "SELECT rowid_pk, id, title, content, embedding_model,\n"
    "valid_from, valid_to, recorded_at, retired, branch_id\n"
    "FROM concepts WHERE {}";
constexpr std::string_view COPY_LOG =
    "INSERT OR IGNORE INTO cold.transaction_log\n"
    "(seq_id, table_name, entity_id, operation, payload, recorded_at, branch_id)\n"
    "SELECT seq_id, table_name, entity_id, operation, payload, recorded_at, branch_id\n"
    "FROM transaction_log WHERE {}";
constexpr std::string_view DELETE_LINKS = "DELETE FROM links WHERE {}";
constexpr std::string_view DELETE_CONCEPTS = "DELETE FROM concepts WHERE {}";
constexpr std::string_view DELETE_LOG = "DELETE FROM transaction_log WHERE {}";

namespace {

constexpr std::string_view kCreateMarker = "CREATE TABLE {} (x)";
constexpr std::string_view kDropMarker = "DROP TABLE {}";

constexpr std::string_view kEmbeddingTables =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'embeddings\\_%' ESCAPE '\\'";
constexpr std::string_view kAnnotations = "analytics_annotations";
constexpr std::string_view kDeleteDependents = "DELETE FROM {} WHERE concept_id IN (SELECT id FROM concepts WHERE {})";

constexpr std::string_view kTarget = "orlith::temporal::archive";
constexpr std::string_view kHorizonUnrecorded =
    "archive: the session moved its rows, but the archive could not record its horizon: {}";

constexpr std::string_view kOldestSeq = "SELECT MIN(seq_id) FROM transaction_log";
constexpr std::string_view kRecordHorizon =
    "INSERT INTO cold.archive_horizon (archived_at, cutoff, horizon) VALUES (?1, ?2, ?3)";

constexpr std::string_view kKeyTable = "archived_keys";
constexpr std::string_view kKeyColumns = "source_id, target_id, edge_type, valid_from, branch_id";
constexpr std::string_view kDropLeftoverKeys = "DROP TABLE IF EXISTS temp.{}";
constexpr std::string_view kCollectKeys = "CREATE TEMP TABLE {} AS SELECT DISTINCT {} FROM links WHERE {}";
constexpr std::string_view kDropKeys = "DROP TABLE temp.{}";

constexpr std::string_view kZeroWindow = "a zero-length window never advances past the first boundary";
constexpr std::string_view kTooManySessions = "a span of {} would need {} sessions (limit {}); widen the window";

// Prepares `sql`, binds the named parameters and runs it; returns the rows it changed.
sqlite::Result<std::uint64_t> run_named(sqlite::Connection& conn, std::string_view sql,
                                        std::span<const NamedParam> params) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  for (const auto& p : params) {
    if (auto r = stmt->bind(p.name, p.value); !r) return std::unexpected(r.error());
  }
  if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  return static_cast<std::uint64_t>(conn.changes());
}

// The duration debug form of a span of whole microseconds. A span from the oldest stamp
// to a far cutoff ("archive everything before 9999") overflows 64-bit nanoseconds; such
// a span is whole seconds and a fraction, so its seconds are written out here and the
// fraction is taken from the shared form of one second plus the remainder.
std::string span_debug(util::timestamp::Instant micros) {
  if (micros <= INT64_MAX / 1000) return util::display::duration_debug(std::chrono::microseconds(micros));
  const std::string one_and_fraction =
      util::display::duration_debug(std::chrono::seconds(1) + std::chrono::microseconds(micros % 1'000'000));
  return std::to_string(micros / 1'000'000) + one_and_fraction.substr(1);
}

// A session count in decimal. A 1 ns window over millennia needs more sessions than
// 64 bits hold, and the refusal must still name the true number.
std::string count_text(unsigned __int128 n) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  return digits;
}

}  // namespace

Result<std::uint64_t> execute_named(sqlite::Connection& conn, std::string_view sql,
                                    std::span<const NamedParam> params) {
  auto changed = run_named(conn, sql, params);
  if (!changed) return std::unexpected(DbError(changed.error()));
  return *changed;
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
  auto value = conn.query_value(kOldestSeq);
  if (!value) return std::unexpected(DbError(value.error()));
  if (!*value) return std::nullopt;
  if (const auto* seq = std::get_if<std::int64_t>(&**value)) return *seq;
  return std::nullopt;
}

Result<std::uint64_t> delete_guarded(sqlite::Connection& conn, std::string_view table, std::string_view sql,
                                     std::span<const NamedParam> params) {
  auto deleted = run_named(conn, sql, params);
  if (!deleted) {
    return std::unexpected(error::classify(conn, deleted.error(), error::ErrorContext::Delete{table}));
  }
  return *deleted;
}

Result<void> collect_archived_keys(sqlite::Connection& conn, std::string_view predicate,
                                   std::span<const NamedParam> params) {
  if (auto r = execute_named(conn, util::fill(kDropLeftoverKeys, {kKeyTable})); !r) return std::unexpected(r.error());
  if (auto r = execute_named(conn, util::fill(kCollectKeys, {kKeyTable, kKeyColumns, predicate}), params); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

Result<void> repair_archived_keys(sqlite::Connection& conn) {
  if (auto r = integrity::rebuild::repair_keys_within(conn, kKeyTable); !r) return r;
  if (auto r = execute_named(conn, util::fill(kDropKeys, {kKeyTable})); !r) return std::unexpected(r.error());
  return {};
}

Result<void> delete_concept_dependents(sqlite::Connection& conn, std::string_view condition,
                                       std::span<const NamedParam> params) {
  std::vector<std::string> tables{std::string(kAnnotations)};
  {
    auto stmt = conn.prepare(kEmbeddingTables);
    if (!stmt) return std::unexpected(DbError(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(DbError(row.error()));
      if (!*row) break;
      auto name = stmt->text(0);
      if (!name) return std::unexpected(DbError(name.error()));
      tables.push_back(std::move(*name));
    }
  }
  for (const auto& table : tables) {
    if (auto r = execute_named(conn, util::fill(kDeleteDependents, {table, condition}), params); !r) {
      return std::unexpected(r.error());
    }
  }
  return {};
}

Result<ArchiveReport> archive_session(sqlite::Connection& conn, std::string_view cutoff, std::string_view stamp) {
  const std::array<NamedParam, 1> params{NamedParam{":cutoff", std::string(cutoff)}};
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
  auto report = move_to_cold(conn, move);
  if (!report) return report;

  // A third transaction, in the archive alone: the horizon is known only once the
  // ledger has given its rows up. The rows have moved whatever happens here; a horizon
  // that cannot be recorded costs the archive one line of its own record, which
  // nothing reads back.
  const std::array<sqlite::Value, 3> row{std::string(stamp), std::string(cutoff),
                                         report->horizon ? sqlite::Value(*report->horizon) : sqlite::Value()};
  if (auto r = conn.execute(kRecordHorizon, row); !r) {
    log::warn(std::string(kTarget), util::fill(kHorizonUnrecorded, {r.error().message}));
  }
  return report;
}

Result<ArchiveReport> archive(sqlite::Connection& conn, std::string_view cutoff, std::string_view stamp,
                              const std::filesystem::path& archive_path) {
  if (auto r = attach_cold(conn, archive_path); !r) return std::unexpected(r.error());
  auto result = archive_session(conn, cutoff, stamp);
  detach_cold(conn, "archive");
  return result;
}

Result<std::vector<std::string>> window_cutoffs(std::string_view cutoff, std::chrono::nanoseconds window,
                                                const std::optional<std::string>& oldest) {
  namespace ts = util::timestamp;
  if (!oldest) return std::vector<std::string>{std::string(cutoff)};
  auto from = ts::parse(*oldest);
  if (!from) return std::unexpected(from.error());
  auto to = ts::parse(cutoff);
  if (!to) return std::unexpected(to.error());
  if (*to < *from) return std::vector<std::string>{std::string(cutoff)};

  // A negative window advances no better than a zero one.
  if (window.count() <= 0) return std::unexpected(DbError::archive_window(window, std::string(kZeroWindow)));
  // Nanoseconds of a span of millennia overflow 64 bits.
  const __int128 span_ns = static_cast<__int128>(*to - *from) * 1000;
  const __int128 window_ns = window.count();
  const __int128 n = (span_ns + window_ns - 1) / window_ns;
  if (n > static_cast<__int128>(MAX_ARCHIVE_SESSIONS)) {
    const std::string span_text = span_debug(*to - *from);
    return std::unexpected(DbError::archive_window(
        window, util::fill(kTooManySessions, {span_text,
                                              count_text(static_cast<unsigned __int128>(n)),
                                              std::to_string(MAX_ARCHIVE_SESSIONS)})));
  }

  std::vector<std::string> cutoffs;
  for (__int128 i = 1; i < n; ++i) {
    const __int128 at_ns = static_cast<__int128>(*from) * 1000 + i * window_ns;
    // Floor to whole microseconds; every such instant lies before the cutoff.
    __int128 micros = at_ns / 1000;
    if (at_ns % 1000 < 0) --micros;
    cutoffs.push_back(ts::format(static_cast<ts::Instant>(micros)));
  }
  cutoffs.push_back(std::string(cutoff));
  return cutoffs;
}

}  // namespace orlith::temporal::archive
