// The write-path test ledger.
#include "connection/write_ledger.h"

#include <fmt/format.h>

#include <array>

#include "connection/single_edge.h"
#include "schema/migrations.h"
#include "schema/test_ledger.h"

namespace orlith::connection::testing {

// The month is padded to two digits, so month(3) gives "2024-03-01T00:00:00.000000Z"; every such
// date lies in 2024, before any stamp().
std::string month(int m) { return fmt::format("2024-{:02}-01T00:00:00.000000Z", m); }

// Seconds are padded to two digits, so stamp(7) gives "2025-01-01T00:00:07.000000Z". reopen()
// seeds at stamp(0), and next_stamp() starts at stamp(1), so each command stamps after the seed
// rows.
std::string stamp(int n) { return fmt::format("2025-01-01T00:00:{:02}.000000Z", n); }

graph::edge::EdgeAssertion edge(const std::string& from, const std::string& to, std::optional<std::string> branch,
                                std::string target) {
  // The source is always "a"; only the target, interval and lineage vary.
  auto e = graph::edge::EdgeAssertion::make("a", std::move(target), "KNOWS");
  e.valid_from = from;
  e.valid_to = to;
  e.branch = std::move(branch);
  return e;
}

void WriteLedger::reopen() {
  // The cached statements live on the old connection: release them first.
  state_ = ActorState();
  // The old connection is replaced by an empty one only after the state has let go of its
  // statements.
  conn_ = sqlite::Connection();
  // Restarting the count makes the first next_stamp() on the new file stamp(1) again.
  stamps_ = 0;
  // Pre-incrementing files_ gives each reopen a new name (ledger-1.db, ledger-2.db, ...), so no
  // earlier file is reused.
  conn_ = ORLITH_ASSERT_OK(sqlite::Connection::open(dir_.file(fmt::format("ledger-{}.db", ++files_)),
                                                    sqlite::OpenMode::ReadWriteCreate));
  ORLITH_ASSERT_OK(conn_.configure_ledger({}));
  // The schema must exist before the concepts a to d can be written, all at stamp(0).
  ORLITH_ASSERT_OK(schema::migrations::run(conn_));
  for (const char* id : {"a", "b", "c", "d"}) {
    ORLITH_ASSERT_OK(orlith::testing::write_concept(conn_, id, stamp(0)));
  }
}

void WriteLedger::fork(const std::string& name, const std::string& at, const std::string& parent) {
  // ?3 fills both forked_at and created_at, so the lineage is created at its fork point.
  const std::array<sqlite::Value, 3> params{name, parent, at};
  ORLITH_ASSERT_OK(conn_.execute(
      "INSERT INTO branches (branch_id, parent_id, forked_at, created_at) VALUES (?1, ?2, ?3, ?3)", params));
  // The lineage list is dropped after the insert, so the state's next look-up sees the new row.
  state_.forget_lineages();
}

// Each call advances stamps_, even when the assertion fails.
Result<void> WriteLedger::assert_edge(const graph::edge::EdgeAssertion& e) { return assert_edge(e, next_stamp()); }

Result<void> WriteLedger::assert_edge(const graph::edge::EdgeAssertion& e, const std::string& at) {
  return connection::assert_edge(state_, conn_, e, at);
}

std::vector<std::string> WriteLedger::links() {
  auto stmt = ORLITH_ASSERT_OK(conn_.prepare(
      "SELECT source_id, target_id, valid_from, valid_to, weight, properties, recorded_at, branch_id FROM links "
      "ORDER BY source_id, target_id, edge_type, valid_from, recorded_at, branch_id"));
  std::vector<std::string> out;
  while (ORLITH_ASSERT_OK(stmt.step())) {
    // Only the first ten characters of valid_from and valid_to are kept, e.g. "2024-01-01";
    // recorded_at is kept whole.
    out.push_back(fmt::format("{}>{} {} {} {} {} {} {}", ORLITH_ASSERT_OK(stmt.text(0)), ORLITH_ASSERT_OK(stmt.text(1)),
                              ORLITH_ASSERT_OK(stmt.text(2)).substr(0, 10), ORLITH_ASSERT_OK(stmt.text(3)).substr(0, 10),
                              ORLITH_ASSERT_OK(stmt.real(4)), ORLITH_ASSERT_OK(stmt.text(5)),
                              ORLITH_ASSERT_OK(stmt.text(6)), ORLITH_ASSERT_OK(stmt.text(7))));
  }
  return out;
}

std::int64_t WriteLedger::count(const std::string& sql) { return ORLITH_ASSERT_OK(conn_.query_int64(sql)); }

}  // namespace orlith::connection::testing
