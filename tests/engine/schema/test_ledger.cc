// The test ledger: baseline on an in-memory database and the row writers.
#include "schema/test_ledger.h"

#include <fmt/format.h>

#include <array>

#include "schema/baseline.h"
#include "test_support.h"

namespace orlith::testing {

// Zero-pads the second to two digits, so at(5) gives "2024-01-01T00:00:05.000000Z". The fixed
// width keeps text order equal to time order for seconds 0 to 59, and at(0) is the same string as
// kLaidAt.
std::string at(int second) { return fmt::format("2024-01-01T00:00:{:02}.000000Z", second); }

sqlite::Connection fresh_ledger() {
  // Each call opens its own in-memory database, so no two ledgers share rows. Foreign keys are
  // switched on before the baseline is laid, and the baseline is stamped with kLaidAt.
  auto conn = ORLITH_ASSERT_OK(sqlite::Connection::open_memory());
  ORLITH_ASSERT_OK(conn.execute("PRAGMA foreign_keys = ON"));
  ORLITH_ASSERT_OK(schema::lay_baseline(conn, kLaidAt));
  return conn;
}

sqlite::Connection writer(const std::string& path) {
  // Opens the file, creating it when missing, and applies the ledger's connection settings with
  // default options. No schema is laid, so callers run migrations or lay a historic schema next.
  auto conn = ORLITH_ASSERT_OK(sqlite::Connection::open(path, sqlite::OpenMode::ReadWriteCreate));
  ORLITH_ASSERT_OK(conn.configure_ledger({}));
  return conn;
}

sqlite::Result<void> write_concept(sqlite::Connection& conn, std::string_view id, std::string_view stamp,
                                   std::string_view branch, std::string_view title, std::string_view content) {
  // The write actor's upsert: an identifier of the same lineage updates in place.
  const std::array<sqlite::Value, 6> params{std::string(id),    std::string(title), std::string(content),
                                            std::string(kLaidAt), std::string(stamp), std::string(branch)};
  // valid_from is always kLaidAt, and `stamp` becomes recorded_at. On an existing id only title,
  // content and recorded_at are set, so branch_id and valid_from keep their stored values and the
  // triggers judge the stamp and the lineage.
  return conn.execute(
      "INSERT INTO concepts (id, title, content, valid_from, recorded_at, branch_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
      "ON CONFLICT(id) DO UPDATE SET title = excluded.title, content = excluded.content, "
      "recorded_at = excluded.recorded_at",
      params);
}

sqlite::Result<void> write_link(sqlite::Connection& conn, const LinkRow& row) {
  // The array order must match ?1 to ?9 in the insert below. A default LinkRow is the open
  // interval a -REL-> b from kLaidAt, recorded one second later.
  const std::array<sqlite::Value, 9> params{row.source,    row.target,   row.edge_type,
                                            row.valid_from, row.recorded_at, row.valid_to,
                                            row.weight,    row.properties, row.branch};
  return conn.execute(
      "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, valid_to, weight, "
      "properties, branch_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      params);
}

sqlite::Result<void> write_branch(sqlite::Connection& conn, std::string_view branch, std::string_view forked_at,
                                  std::string_view created_at) {
  const std::array<sqlite::Value, 3> params{std::string(branch), std::string(forked_at), std::string(created_at)};
  // Every lineage written here names 'main' as its parent; forked_at and created_at default to
  // half a second after kLaidAt.
  return conn.execute(
      "INSERT INTO branches (branch_id, parent_id, forked_at, created_at) VALUES (?1, 'main', ?2, ?3)", params);
}

}  // namespace orlith::testing
