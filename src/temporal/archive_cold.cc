// The cold archive's schema, its lineage upgrade and its attachment.
#include "temporal/archive_cold.h"

#include <array>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "error/try.h"
#include "sqlite/value.h"
#include "temporal/snapshot_codec.h"
#include "util/log.h"
#include "util/template_fill.h"

namespace orlith::temporal::archive {

// The column lines, key and closing line of `cold.links`, shared by its creation and
// by the rekeyed copy of the upgrade so the two can never differ.
#define COLD_LINKS_BODY                                                                            \
  "source_id   TEXT NOT NULL,\n"                                                                   \
  "target_id   TEXT NOT NULL,\n"                                                                   \
  "edge_type   TEXT NOT NULL,\n"                                                                   \
  "valid_from  TEXT NOT NULL,\n"                                                                   \
  "recorded_at TEXT NOT NULL,\n"                                                                   \
  "valid_to    TEXT NOT NULL,\n"                                                                   \
  "weight      REAL NOT NULL CHECK (weight >= 0.0 AND weight < 9e999 AND typeof(weight) = 'real'),\n" \
  "properties  TEXT NOT NULL,\n"                                                                   \
  "branch_id   TEXT NOT NULL DEFAULT 'main',\n"                                                    \
  "PRIMARY KEY (source_id, target_id, edge_type, valid_from, recorded_at, branch_id)\n"            \
  ")"

// Each CREATE is IF NOT EXISTS, so on an existing file these leave old tables in their old shape;
// upgrade_cold_lineage, run right after, brings them up to date. The index statements name the
// schema on the index and leave the table bare, since SQLite keeps an index in its table's schema.
// They come after cold.transaction_log is created.
constexpr std::array<std::string_view, 7> COLD_SCHEMA = {
    "CREATE TABLE IF NOT EXISTS cold.links (\n" COLD_LINKS_BODY,

    "CREATE TABLE IF NOT EXISTS cold.concepts (\n"
    "rowid_pk         INTEGER,\n"
    "id               TEXT NOT NULL PRIMARY KEY,\n"
    "title            TEXT NOT NULL,\n"
    "content          TEXT NOT NULL DEFAULT '',\n"
    "embedding_model  TEXT,\n"
    "valid_from       TEXT NOT NULL,\n"
    "valid_to         TEXT NOT NULL,\n"
    "recorded_at      TEXT NOT NULL,\n"
    "retired          INTEGER NOT NULL DEFAULT 0,\n"
    "branch_id        TEXT NOT NULL DEFAULT 'main'\n"
    ")",

    "CREATE TABLE IF NOT EXISTS cold.transaction_log (\n"
    "seq_id      INTEGER PRIMARY KEY,\n"
    "table_name  TEXT NOT NULL,\n"
    "entity_id   TEXT NOT NULL,\n"
    "operation   TEXT NOT NULL,\n"
    "payload     TEXT NOT NULL,\n"
    "recorded_at TEXT NOT NULL,\n"
    "branch_id   TEXT NOT NULL DEFAULT 'main'\n"
    ")",

    "CREATE INDEX IF NOT EXISTS cold.idx_cold_txlog_entity ON transaction_log (entity_id)",

    "CREATE INDEX IF NOT EXISTS cold.idx_cold_txlog_time ON transaction_log (recorded_at)",

    "CREATE TABLE IF NOT EXISTS cold.branches (\n"
    "branch_id   TEXT NOT NULL PRIMARY KEY,\n"
    "parent_id   TEXT,\n"
    "forked_at   TEXT,\n"
    "created_at  TEXT NOT NULL,\n"
    "archived_at TEXT NOT NULL\n"
    ")",

    "CREATE TABLE IF NOT EXISTS cold.archive_horizon (\n"
    "archived_at TEXT NOT NULL,\n"
    "cutoff      TEXT NOT NULL,\n"
    "horizon     INTEGER\n"
    ")",
};

namespace {


constexpr std::string_view kDetach = "DETACH DATABASE cold";
// The path is bound as a parameter rather than spliced into the SQL text.
constexpr std::string_view kAttach = "ATTACH DATABASE ?1 AS cold";
constexpr std::string_view kDetachFailed = "{}: failed to DETACH cold database: {}";

constexpr std::string_view kArchiveFile = "SELECT file FROM pragma_database_list WHERE name = 'cold'";
// The table name is bound, so it needs no quoting.
constexpr std::string_view kColdTable = "SELECT 1 FROM cold.sqlite_master WHERE type = 'table' AND name = ?1";

constexpr std::string_view kTableInfo = "PRAGMA cold.table_info({})";
// SQLite lets ADD COLUMN be NOT NULL only with a non-null default. The 'main' default gives that,
// and every existing row then reads 'main'.
constexpr std::string_view kAddBranch = "ALTER TABLE cold.{} ADD COLUMN branch_id TEXT NOT NULL DEFAULT 'main'";
constexpr std::array<std::string_view, 3> kLineageTables = {"links", "concepts", "transaction_log"};

// The rekey of a cold.links whose key lacks the lineage, in order.
constexpr std::array<std::string_view, 4> kRekeyLinks = {
    "CREATE TABLE cold.links_v15 (\n" COLD_LINKS_BODY,
    "INSERT INTO cold.links_v15 (source_id, target_id, edge_type, valid_from, recorded_at, valid_to, weight, "
    "properties, branch_id) SELECT source_id, target_id, edge_type, valid_from, recorded_at, valid_to, weight, "
    "properties, branch_id FROM cold.links",
    "DROP TABLE cold.links",
    "ALTER TABLE cold.links_v15 RENAME TO links",
};

// Names branch_id, so it can only be laid after every lineage table has that column.
constexpr std::string_view kFoldPartitionIndex =
    "CREATE INDEX IF NOT EXISTS cold.idx_cold_txlog_fold_partition ON transaction_log "
    "(table_name, entity_id, branch_id, seq_id DESC)";

// Keeps only the success or the error of execute and drops whatever value it returns.
Result<void> run(sqlite::Connection& conn, std::string_view sql) {
  ORLITH_TRY(conn.execute(sql));
  return {};
}

// Whether `cold.links` already has branch_id in its primary key. Rows whose name or
// key position do not read are passed over.
Result<bool> cold_links_keyed_by_lineage(sqlite::Connection& conn) {
  auto stmt = conn.prepare(util::fill(kTableInfo, {"links"}));
  if (!stmt) return std::unexpected(DbError(stmt.error()));
  for (;;) {
    ORLITH_ASSIGN_OR_RETURN(auto row, stmt->step());
    // The column list ended without branch_id appearing in the key.
    if (!row) return false;
    auto name = stmt->text(1);
    if (!name || *name != "branch_id") continue;
    auto pk = stmt->int64(5);
    if (pk && *pk > 0) return true;
  }
}

}  // namespace

#undef COLD_LINKS_BODY

// The error_code overload reports a missing or unreadable path, or one that is not a regular file,
// through ec instead of throwing; all of these read as absent.
bool archive_present(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 0;
}

// When nothing is attached, the detach fails and that failure is ignored on purpose.
void detach_stale_cold(sqlite::Connection& conn) { (void)conn.execute(kDetach); }

Result<void> attach_cold(sqlite::Connection& conn, const std::filesystem::path& path) {
  detach_stale_cold(conn);
  // Bound through plain_filename: ATTACH reads a name beginning "file:" as a URI.
  const std::array<sqlite::Value, 1> params{sqlite::plain_filename(snapshot::lossy_utf8(path.native()))};
  ORLITH_TRY(conn.execute(kAttach, params));
  return {};
}

void detach_cold(sqlite::Connection& conn, std::string_view operation, std::string_view target) {
  if (auto r = conn.execute(kDetach); !r) {
    log::warn(std::string(target), util::fill(kDetachFailed, {operation, r.error().message}));
  }
}

// Both a failed query and a missing row give an empty string, as does a value that is not text.
std::string attached_archive_file(sqlite::Connection& conn) {
  auto file = conn.query_value(kArchiveFile);
  if (!file || !*file) return std::string();
  if (auto* text = std::get_if<std::string>(&**file)) return std::move(*text);
  return std::string();
}

Result<bool> cold_has_table(sqlite::Connection& conn, std::string_view table) {
  const std::array<sqlite::Value, 1> name{std::string(table)};
  // The query yields a row only when the table exists, so whether a value came back is the answer.
  ORLITH_ASSIGN_OR_RETURN(auto found, conn.query_value(kColdTable, name));
  return found.has_value();
}

// A row-fetch error ends the scan with that error; reaching the end without finding branch_id
// gives false.
Result<bool> cold_has_branch(sqlite::Connection& conn, std::string_view table) {
  auto stmt = conn.prepare(util::fill(kTableInfo, {table}));
  if (!stmt) return std::unexpected(DbError(stmt.error()));
  for (;;) {
    ORLITH_ASSIGN_OR_RETURN(auto row, stmt->step());
    if (!row) return false;
    auto name = stmt->text(1);
    if (name && *name == "branch_id") return true;
  }
}

// The order matters. The columns come first, because the rekey's copy selects branch_id. The rekey
// follows. The index comes last, because it names branch_id. On a fresh file nothing is added or
// rekeyed, and only the index is laid.
Result<void> upgrade_cold_lineage(sqlite::Connection& conn) {
  for (std::string_view table : kLineageTables) {
    ORLITH_ASSIGN_OR_RETURN(auto has, cold_has_branch(conn, table));
    if (!has) {
      ORLITH_TRY(run(conn, util::fill(kAddBranch, {table})));
    }
  }
  ORLITH_ASSIGN_OR_RETURN(auto keyed, cold_links_keyed_by_lineage(conn));
  if (!keyed) {
    // The copy must finish before the old table is dropped, and the drop must come before the
    // rename, because the name "links" is still taken until then.
    for (std::string_view sql : kRekeyLinks) {
      ORLITH_TRY(run(conn, sql));
    }
  }
  return run(conn, kFoldPartitionIndex);
}

Result<void> lay_cold_schema(sqlite::Connection& conn) {
  for (std::string_view sql : COLD_SCHEMA) {
    ORLITH_TRY(run(conn, sql));
  }
  return upgrade_cold_lineage(conn);
}

}  // namespace orlith::temporal::archive
