// The ledger's count of log rows moved out and its sign of concepts moved out, the
// admission of an archive path before it is attached, and the count of what an attached
// archive holds of those rows.
#include "temporal/archive_trust.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "error/try.h"
#include "temporal/archive_cold.h"
#include "temporal/archive_gaps.h"
#include "temporal/archive_site.h"
#include "temporal/archive_vouched.h"
#include "temporal/reconstruct.h"
#include "temporal/snapshot.h"
#include "util/template_fill.h"

namespace orlith::temporal::archive {

namespace {

// The highest seq_id ever issued, the hot log's rows, and the integrity mark (a missing
// marker row counts as set, as the hot-log reach counts it).
constexpr std::string_view kMovedOut =
    "SELECT (SELECT COALESCE(MAX(seq), 0) FROM main.sqlite_sequence WHERE name = 'transaction_log'),\n"
    "(SELECT COUNT(*) FROM main.transaction_log),\n"
    "COALESCE((SELECT rows_removed FROM main.log_integrity WHERE id = 1), 1)";

// A concept the hot log names that no hot concept row holds. Concepts leave the ledger
// only by archiving (the delete guard refuses every other delete), and a session leaves
// the newest log row of each entity hot, so every concept a session moved out is still
// named there; lineage archiving takes a lineage's log rows along with its concepts,
// and the count of moved log rows sees those. A range of the log's fold index over the
// concept rows, with one probe of the concepts' key each.
constexpr std::string_view kConceptsMovedOut =
    "SELECT EXISTS (SELECT 1 FROM main.transaction_log t WHERE t.table_name = 'concepts'\n"
    "AND NOT EXISTS (SELECT 1 FROM main.concepts c WHERE c.id = t.entity_id))";

// The cold log rows that stand for moved rows: issued by this ledger (?1 the highest
// seq_id issued) and no longer hot. One probe of the hot log's key per cold row.
constexpr std::string_view kHeld =
    "SELECT COUNT(*) FROM cold.transaction_log c\n"
    "WHERE c.seq_id <= ?1\n"
    "AND NOT EXISTS (SELECT 1 FROM main.transaction_log h WHERE h.seq_id = c.seq_id)";

constexpr std::string_view kLogTable = "transaction_log";

// {0} the archive's path, {1} the rows moved out, {2} what it lacks (kLacks*), {3} the hint.
constexpr std::string_view kNoLog =
    "archive database file {0} holds no log, but this ledger moved {1} log rows out into its archive; {2}{3}";
// {0} the archive's path, {1} the rows it holds of them, {2} the rows moved out, {3} what
// it lacks (kLacks*), {4} the hint.
constexpr std::string_view kShort =
    "archive database file {0} holds {1} of the {2} log rows this ledger moved out into its archive; {3}{4}";
// {} the runs of missing rows (archive_gaps.h). Without a log, or with only part of the
// rows: a file that holds them must hold the others as well to be whole.
constexpr std::string_view kLacksAll = "it lacks {}; putting back the archive file that holds them restores the past; ";
constexpr std::string_view kLacksSome =
    "it lacks {}; putting back the archive file that holds them as well as the rows this one holds restores the "
    "past; ";
// {0} the archive's path, {1} the hint.
constexpr std::string_view kNoLogForConcepts =
    "archive database file {0} holds no log, but this ledger moved concepts out into its archive; {1}";

struct MovedOut {
  std::int64_t issued = 0;
  std::int64_t rows = 0;
  bool marked = false;

  bool any() const { return marked || rows > 0; }
};

Result<MovedOut> moved_out(sqlite::Connection& conn) {
  ORLITH_ASSIGN_OR_RETURN(auto stmt, conn.prepare(kMovedOut));
  ORLITH_TRY(stmt.step());
  ORLITH_ASSIGN_OR_RETURN(auto issued, stmt.int64(0));
  ORLITH_ASSIGN_OR_RETURN(auto hot, stmt.int64(1));
  ORLITH_ASSIGN_OR_RETURN(auto marked, stmt.int64(2));
  return MovedOut{.issued = issued, .rows = std::max<std::int64_t>(issued - hot, 0), .marked = marked != 0};
}

Result<bool> concepts_moved_out(sqlite::Connection& conn) {
  ORLITH_ASSIGN_OR_RETURN(auto moved, conn.query_int64(kConceptsMovedOut));
  return moved != 0;
}

// Whether the ledger moved anything out: log rows, or else concepts.
Result<bool> moved_anything_out(sqlite::Connection& conn) {
  ORLITH_ASSIGN_OR_RETURN(auto moved, moved_out(conn));
  if (moved.any()) return true;
  return concepts_moved_out(conn);
}

// The refusal of the attached archive: no log at all, or `held` of the moved rows; with
// the rows neither file holds. Engine when they cannot be read.
Result<DbError> lacking(sqlite::Connection& conn, const MovedOut& moved, std::optional<std::int64_t> held) {
  ORLITH_ASSIGN_OR_RETURN(auto runs, missing_runs(conn, moved.issued, held.has_value()));
  const std::string lacks =
      runs.total == 0 ? std::string() : util::fill(held ? kLacksSome : kLacksAll, {describe_runs(runs)});
  const std::string path = snapshot::path_debug(attached_archive_file(conn));
  const std::string rows = std::to_string(moved.rows);
  const std::string hint = replay::archive_hint(conn);
  return DbError::replay_corrupt(0, held ? util::fill(kShort, {path, std::to_string(*held), rows, lacks, hint})
                                         : util::fill(kNoLog, {path, rows, lacks, hint}));
}

}  // namespace

Result<bool> admit_archive(sqlite::Connection& conn, const std::filesystem::path& path, ArchiveUse use) {
  const ArchiveSite site = inspect_archive(path, conn.file_name());
  switch (site.kind) {
    case SiteKind::Database:
      return true;
    case SiteKind::Ledger:
      break;
    case SiteKind::Missing:
    case SiteKind::Empty: {
      ORLITH_ASSIGN_OR_RETURN(auto moved, moved_anything_out(conn));
      if (!moved) return use == ArchiveUse::Write;
      break;
    }
    case SiteKind::Directory:
    case SiteKind::Special:
    case SiteKind::Unreadable: {
      // A session could not lay an archive there, and must not try: ATTACH of a FIFO
      // could wait for a writer that never comes.
      if (use == ArchiveUse::Write) break;
      ORLITH_ASSIGN_OR_RETURN(auto moved, moved_anything_out(conn));
      if (!moved) return false;
      break;
    }
  }
  return std::unexpected(site_refusal(site, path, replay::archive_hint(conn)));
}

Result<void> check_archive_whole(sqlite::Connection& conn) {
  // The ledger's count is read on the remembered path too: one statement of a few
  // steps whatever the log holds, SQLite counting the rows of an index page by page.
  ORLITH_ASSIGN_OR_RETURN(auto moved, moved_out(conn));
  const auto before = vouched::mark_of(conn, moved.rows);
  if (before && vouched::recall(*before)) return {};

  if (moved.any()) {
    ORLITH_ASSIGN_OR_RETURN(auto logged, cold_has_table(conn, kLogTable));
    if (!logged) {
      ORLITH_ASSIGN_OR_RETURN(auto refusal, lacking(conn, moved, std::nullopt));
      return std::unexpected(std::move(refusal));
    }
    const std::array<sqlite::Value, 1> issued{moved.issued};
    ORLITH_ASSIGN_OR_RETURN(auto held, conn.query_int64(kHeld, issued));
    if (held < moved.rows) {
      ORLITH_ASSIGN_OR_RETURN(auto refusal, lacking(conn, moved, held));
      return std::unexpected(std::move(refusal));
    }
  }
  // Remembered only when nothing changed the file while it was counted.
  if (before && vouched::mark_of(conn, moved.rows) == before) vouched::remember(*before);
  return {};
}

Result<void> check_archive_laid(sqlite::Connection& conn) {
  ORLITH_ASSIGN_OR_RETURN(auto logged, cold_has_table(conn, kLogTable));
  if (logged) return {};
  ORLITH_ASSIGN_OR_RETURN(auto moved, concepts_moved_out(conn));
  if (!moved) return {};
  const std::string path = snapshot::path_debug(attached_archive_file(conn));
  return std::unexpected(DbError::replay_corrupt(0, util::fill(kNoLogForConcepts, {path, replay::archive_hint(conn)})));
}

void vouch_for_archive(sqlite::Connection& conn) {
  auto moved = moved_out(conn);
  if (!moved) return;
  if (auto mark = vouched::mark_of(conn, moved->rows)) vouched::remember(*mark);
}

}  // namespace orlith::temporal::archive
