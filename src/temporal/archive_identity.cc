// The archive's ledger: the identity it records, the test of an archive that records
// none, and the refusals that name both files.
#include "temporal/archive_identity.h"

#include <array>
#include <optional>
#include <string>

#include "error/try.h"
#include "temporal/archive_cold.h"
#include "temporal/archive_trust.h"
#include "temporal/snapshot.h"
#include "temporal/snapshot_provenance.h"
#include "util/template_fill.h"

namespace orlith::temporal::archive {

constexpr std::string_view COLD_IDENTITY =
    "CREATE TABLE IF NOT EXISTS cold.ledger_identity (\n"
    "id               INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "trunk_created_at TEXT NOT NULL\n"
    ")";

namespace {

constexpr std::string_view kIdentityTable = "ledger_identity";
constexpr std::string_view kLogTable = "transaction_log";
constexpr std::string_view kReadIdentity = "SELECT trunk_created_at FROM cold.ledger_identity WHERE id = 1";
constexpr std::string_view kRecordIdentity =
    "INSERT OR IGNORE INTO cold.ledger_identity (id, trunk_created_at) VALUES (1, ?1)";

// The oldest stamp of the hot history. The log and the links say it: a hot concept's
// stamp is that of its newest log row, and the newest row of an entity stays hot.
constexpr std::string_view kHotFirst =
    "SELECT MIN(stamp) FROM (SELECT MIN(recorded_at) AS stamp FROM main.transaction_log "
    "UNION ALL SELECT MIN(recorded_at) FROM main.links)";

// Every stamp the archive keeps of the moment something was recorded, by table.
struct StampColumn {
  std::string_view table;
  std::string_view column;
};
constexpr std::array<StampColumn, 5> kColdStamps = {{
    {"transaction_log", "recorded_at"},
    {"links", "recorded_at"},
    {"concepts", "recorded_at"},
    {"branches", "created_at"},
    {"archive_horizon", "archived_at"},
}};
constexpr std::string_view kEarliest = "SELECT MIN({1}) FROM cold.{0}";

// A cold log row this ledger never wrote: a seq_id its AUTOINCREMENT sequence has not
// reached, or one the hot log holds as another row. Each cold row costs one probe of
// the hot log's key.
constexpr std::string_view kStrangeLogRow =
    "SELECT c.seq_id FROM cold.transaction_log c\n"
    "WHERE c.seq_id > (SELECT COALESCE(MAX(seq), 0) FROM main.sqlite_sequence WHERE name = 'transaction_log')\n"
    "OR EXISTS (\n"
    "SELECT 1 FROM main.transaction_log h\n"
    "WHERE h.seq_id = c.seq_id\n"
    "AND (h.table_name IS NOT c.table_name OR h.entity_id IS NOT c.entity_id OR h.operation IS NOT c.operation\n"
    "OR h.payload IS NOT c.payload OR h.recorded_at IS NOT c.recorded_at)\n"
    ")\n"
    "LIMIT 1";

// {0} the archive's path, {1} the stamp it names, {2} the ledger's path, {3} its stamp, {4} the remedy.
constexpr std::string_view kAnotherLedger =
    "archive database file {0} belongs to another ledger, created at {1}, not to {2}, created at {3}; {4}";
constexpr std::string_view kEarlierLedger =
    "archive database file {0} holds history recorded at {1}, before {2} was created at {3}, so an earlier ledger "
    "at that path left it; {4}";
// {0} the archive's path, {1} the seq_id, {2} the ledger's path, {3} the remedy.
constexpr std::string_view kStrangeLog = "archive database file {0} holds log row seq_id {1}, which {2} never wrote; {3}";
constexpr std::string_view kRemedy =
    "it is neither read nor written. Move it aside, or delete it if its history is not wanted, and this ledger "
    "starts an archive of its own there";

// The text of `sql`'s single value; none for no row, NULL or a value that is not text.
Result<std::optional<std::string>> text_of(sqlite::Connection& conn, std::string_view sql) {
  ORLITH_ASSIGN_OR_RETURN(auto value, conn.query_value(sql));
  if (!value) return std::optional<std::string>();
  if (auto* text = std::get_if<std::string>(&*value)) return std::optional<std::string>(std::move(*text));
  return std::optional<std::string>();
}

Result<std::optional<std::string>> earliest_cold_stamp(sqlite::Connection& conn) {
  std::optional<std::string> earliest;
  for (const auto& [table, column] : kColdStamps) {
    ORLITH_ASSIGN_OR_RETURN(auto there, cold_has_table(conn, table));
    if (!there) continue;
    ORLITH_ASSIGN_OR_RETURN(auto first, text_of(conn, util::fill(kEarliest, {table, column})));
    if (first && (!earliest || *first < *earliest)) earliest = std::move(first);
  }
  return earliest;
}

// The archive's and the ledger's paths as a refusal names them.
struct Paths {
  std::string archive;
  std::string ledger;
};

Paths paths(sqlite::Connection& conn) {
  return {snapshot::path_debug(attached_archive_file(conn)), snapshot::path_debug(conn.file_name())};
}

DbError refused(std::string reason) { return DbError::replay_corrupt(0, std::move(reason)); }

// Nothing when the attached archive is the ledger's whose trunk was created at
// `ledger`; the refusal otherwise.
Result<void> owner_refusal(sqlite::Connection& conn, const std::string& ledger) {
  ORLITH_ASSIGN_OR_RETURN(auto named, cold_has_table(conn, kIdentityTable));
  if (named) {
    ORLITH_ASSIGN_OR_RETURN(auto owner, text_of(conn, kReadIdentity));
    if (owner) {
      if (*owner == ledger) return {};
      const Paths p = paths(conn);
      return std::unexpected(refused(util::fill(kAnotherLedger, {p.archive, *owner, p.ledger, ledger, kRemedy})));
    }
  }

  ORLITH_ASSIGN_OR_RETURN(auto hot_first, text_of(conn, kHotFirst));
  if (!hot_first || *hot_first >= ledger) {
    ORLITH_ASSIGN_OR_RETURN(auto cold_first, earliest_cold_stamp(conn));
    if (cold_first && *cold_first < ledger) {
      const Paths p = paths(conn);
      return std::unexpected(refused(util::fill(kEarlierLedger, {p.archive, *cold_first, p.ledger, ledger, kRemedy})));
    }
  }

  ORLITH_ASSIGN_OR_RETURN(auto logged, cold_has_table(conn, kLogTable));
  if (!logged) return {};
  ORLITH_ASSIGN_OR_RETURN(auto stranger, conn.query_value(kStrangeLogRow));
  if (!stranger) return {};
  const auto* seq = std::get_if<std::int64_t>(&*stranger);
  const Paths p = paths(conn);
  return std::unexpected(
      refused(util::fill(kStrangeLog, {p.archive, seq ? std::to_string(*seq) : "?", p.ledger, kRemedy})));
}

Result<std::string> ledger_identity(sqlite::Connection& conn) {
  ORLITH_ASSIGN_OR_RETURN(auto lineages, snapshot::LedgerLineages::read(conn, std::nullopt));
  return lineages.ledger();
}

}  // namespace

Result<void> check_archive_owner(sqlite::Connection& conn) {
  ORLITH_ASSIGN_OR_RETURN(auto ledger, ledger_identity(conn));
  return owner_refusal(conn, ledger);
}

Result<bool> readable_archive(sqlite::Connection& conn, std::string_view table) {
  ORLITH_TRY(check_archive_owner(conn));
  ORLITH_TRY(check_archive_whole(conn));
  return cold_has_table(conn, table);
}

Result<void> claim_archive(sqlite::Connection& conn) {
  ORLITH_ASSIGN_OR_RETURN(auto ledger, ledger_identity(conn));
  ORLITH_TRY(owner_refusal(conn, ledger));
  ORLITH_TRY(check_archive_whole(conn));
  ORLITH_TRY(check_archive_laid(conn));
  ORLITH_TRY(lay_cold_schema(conn));
  ORLITH_TRY(conn.execute(COLD_IDENTITY));
  const std::array<sqlite::Value, 1> identity{ledger};
  ORLITH_TRY(conn.execute(kRecordIdentity, identity));
  return {};
}

}  // namespace orlith::temporal::archive
