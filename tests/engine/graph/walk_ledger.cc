// The walk tests' ledger: schema by the migration ladder on a file, plain-SQL writers.
#include "graph/walk_ledger.h"

#include <array>

#include <fmt/format.h>

#include "schema/migrations.h"

namespace orlith::testing {

// Pads the second to two digits, so stamp(5) gives "2024-01-01T00:00:05.000000Z". For seconds 0 to
// 59 the text sorts in time order, which the recorded-instant comparisons rely on.
std::string stamp(int second) { return fmt::format("2024-01-01T00:00:{:02}.000000Z", second); }

// Every test starts on a migrated "ledger.db". A second connection can reopen the same file by
// that name.
void WalkLedger::SetUp() { open_ledger("ledger.db"); }

void WalkLedger::open_ledger(const std::string& name) {
  // ReadWriteCreate makes the file in the test's own directory. ORLITH_ASSERT_OK fails the test
  // rather than returning an error.
  conn_ = ORLITH_ASSERT_OK(sqlite::Connection::open(dir_.file(name), sqlite::OpenMode::ReadWriteCreate));
  ORLITH_ASSERT_OK(conn_.configure_ledger({}));
  // The ladder runs after the connection is configured. It lays the tables and the triggers that
  // keep links_current and the transaction log.
  ORLITH_ASSERT_OK(schema::migrations::run(conn_));
}

void WalkLedger::add(const WalkConcept& c) {
  // The array's order is the placeholder order ?1..?7, not the struct's field order.
  const std::array<sqlite::Value, 7> params{c.id,       c.title,       c.content, c.valid_from,
                                            c.valid_to, c.recorded_at, c.branch};
  ORLITH_ASSERT_OK(conn_.execute(
      "INSERT INTO concepts (id, title, content, valid_from, valid_to, recorded_at, branch_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      params));
}

void WalkLedger::add_concepts(std::initializer_list<const char*> ids) {
  // Every other field keeps its default: title "t", valid from the epoch to the open end, recorded
  // at second 0, on "main".
  for (const char* id : ids) add({.id = id});
}

void WalkLedger::link(const WalkLink& l) {
  // Weight is bound as ?7, after recorded_at, matching the column list rather than WalkLink's
  // declaration order.
  const std::array<sqlite::Value, 8> params{l.source,   l.target,      l.edge_type, l.valid_from,
                                            l.valid_to, l.recorded_at, l.weight,    l.branch};
  ORLITH_ASSERT_OK(conn_.execute(
      "INSERT INTO links (source_id, target_id, edge_type, valid_from, valid_to, recorded_at, weight, branch_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      params));
}

void WalkLedger::link(const char* source, const char* target, double weight, const char* type) {
  // The recorded instant defaults to second 1, one after add's default, so a link is recorded
  // after the concepts it joins.
  link({.source = source, .target = target, .edge_type = type, .weight = weight});
}

void WalkLedger::retire(const std::string& id, const std::string& recorded_at) {
  const std::array<sqlite::Value, 2> params{recorded_at, id};
  // This is an update, not an insert. The concept keeps its key and gets a later recorded_at.
  ORLITH_ASSERT_OK(conn_.execute("UPDATE concepts SET retired = 1, recorded_at = ?1 WHERE id = ?2", params));
}

void WalkLedger::retitle(const std::string& id, const std::string& title, const std::string& recorded_at) {
  const std::array<sqlite::Value, 3> params{title, recorded_at, id};
  ORLITH_ASSERT_OK(conn_.execute("UPDATE concepts SET title = ?1, recorded_at = ?2 WHERE id = ?3", params));
}

void WalkLedger::fork(const std::string& id, const std::string& parent, const std::string& at) {
  // The fork instant fills both the third and fourth columns. The insert is positional, so it
  // depends on the column order of branches.
  const std::array<sqlite::Value, 4> params{id, parent, at, at};
  ORLITH_ASSERT_OK(conn_.execute("INSERT INTO branches VALUES (?1, ?2, ?3, ?4)", params));
}

// There is no WHERE clause, so every row of log_integrity is marked.
void WalkLedger::mark_log_gap() { ORLITH_ASSERT_OK(conn_.execute("UPDATE log_integrity SET rows_removed = 1")); }

}  // namespace orlith::testing
