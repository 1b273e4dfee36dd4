// The latest-belief projection, the audit of links_current against it and the rebuild
// that restores it.
#include "integrity/rebuild.h"

#include <gtest/gtest.h>

#include <string>

#include "integrity/audit.h"
#include "integrity/projection.h"
#include "schema/test_ledger.h"
#include "test_support.h"

namespace orlith::integrity {
namespace {

using namespace ::orlith::testing;

// Three versions of a -REL-> b on 'main' (the last retires it), one on b1, and a -REL-> c.
sqlite::Connection ledger_with_history() {
  auto conn = testing::fresh_ledger();
  for (const char* id : {"a", "b", "c"}) ORLITH_ASSERT_OK(write_concept(conn, id, at(1)));
  ORLITH_ASSERT_OK(write_branch(conn, "b1"));
  // The three main versions trace as: at(2) with weight 0.2, at(3) with 0.3, then at(4) with 0.4,
  // which closes the valid interval at at(20).
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.recorded_at = at(2), .weight = 0.2}));
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.recorded_at = at(3), .weight = 0.3}));
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.recorded_at = at(4), .valid_to = at(20), .weight = 0.4}));
  // This is recorded before main's last version. It still survives as b1's latest, because
  // versions are kept per lineage.
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.recorded_at = at(3), .weight = 0.5, .branch = "b1"}));
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.target = "c", .recorded_at = at(5)}));
  return conn;
}

// Drift can come back as a success count or as a CurrentDrift error carrying field "n". A missing
// field reads as 0.
std::uint64_t drift_of(sqlite::Connection& conn) {
  auto audit = audit::audit_current(conn);
  if (audit) return *audit;
  EXPECT_EQ(audit.error().kind(), error::Kind::CurrentDrift) << audit.error().message();
  return audit.error().unsigned_field("n").value_or(0);
}

TEST(Projection, KeepsTheLatestVersionPerKeyAndLineage) {
  auto conn = ledger_with_history();
  // The projection is wrapped as a subquery and ordered, so the comparison does not depend on its
  // row order.
  auto stmt = ORLITH_ASSERT_OK(conn.prepare("SELECT target_id, branch_id, valid_to, weight FROM (" +
                                            latest_belief_projection() + ") ORDER BY target_id, branch_id"));
  std::vector<std::string> rows;
  while (ORLITH_ASSERT_OK(stmt.step())) {
    rows.push_back(ORLITH_ASSERT_OK(stmt.text(0)) + " " + ORLITH_ASSERT_OK(stmt.text(1)) + " " +
                   ORLITH_ASSERT_OK(stmt.text(2)) + " " + std::to_string(ORLITH_ASSERT_OK(stmt.real(3))));
  }
  // The expected rows are b on b1 (0.5, open end), b on main (at(4)'s 0.4, ending at(20)), and c
  // on main.
  EXPECT_EQ(rows, (std::vector<std::string>{"b b1 9999-12-31T23:59:59.999999Z 0.500000",
                                            "b main " + at(20) + " 0.400000",
                                            "c main 9999-12-31T23:59:59.999999Z 1.000000"}));
  auto only_c = ORLITH_ASSERT_OK(
      conn.query_int64("SELECT COUNT(*) FROM (" + projection_where("target_id = 'c'") + ")"));
  EXPECT_EQ(only_c, 1);
}

TEST(Audit, CountsDisagreeingRows) {
  struct Case {
    const char* what;
    const char* tamper;
    std::uint64_t drift;
  };
  // The expected figures count an altered row twice, against one each for a deleted or an extra
  // row. "SELECT 1" changes nothing.
  const Case cases[] = {
      {"in step", "SELECT 1", 0},
      {"deleted row", "DELETE FROM links_current WHERE target_id = 'c'", 1},
      {"altered row", "UPDATE links_current SET weight = 9.0 WHERE target_id = 'c'", 2},
      {"extra row",
       "INSERT INTO links_current VALUES ('c', 'a', 'REL', '2024-01-01T00:00:00.000000Z', "
       "'9999-12-31T23:59:59.999999Z', 1.0, '{}', '2024-01-01T00:00:09.000000Z', 'main')",
       1},
  };
  for (const auto& c : cases) {
    auto conn = ledger_with_history();
    ORLITH_ASSERT_OK(conn.execute(c.tamper));
    EXPECT_EQ(drift_of(conn), c.drift) << c.what;
    // A clean ledger is not rebuilt.
    if (c.drift == 0) continue;
    auto report = ORLITH_ASSERT_OK(rebuild::rebuild_current(conn));
    // Whatever the tamper, the refill writes the projection's three rows.
    EXPECT_EQ(report, (rebuild::RebuildReport{.rows_rebuilt = 3, .drift_after = 0})) << c.what;
    EXPECT_EQ(drift_of(conn), 0u) << c.what;
  }
}

TEST(Audit, EmptyLedgerHasNoDriftAndRebuildsNothing) {
  auto conn = testing::fresh_ledger();
  EXPECT_EQ(ORLITH_ASSERT_OK(audit::audit_current(conn)), 0u);
  EXPECT_EQ(ORLITH_ASSERT_OK(rebuild::rebuild_current(conn)), (rebuild::RebuildReport{0, 0}));
}

TEST(Audit, UnreadableStatementIsAnErrorNotZero) {
  // A memory database has no schema, so the audit statement cannot run. The test expects an Engine
  // error rather than a drift of 0.
  auto conn = ORLITH_ASSERT_OK(sqlite::Connection::open_memory());
  auto audit = audit::audit_current(conn);
  ASSERT_FALSE(audit);
  EXPECT_EQ(audit.error().kind(), error::Kind::Engine);
}

// A refill that does not stick (here a temporary trigger undoes part of it) leaves
// drift for the audit to find: the rebuild must fail and leave everything as it was.
TEST(Rebuild, DriftLeftAfterTheRefillFailsAndRollsBack) {
  auto conn = ledger_with_history();
  // Two rows remain. The rebuild's refill would bring the 'c' row back.
  ORLITH_ASSERT_OK(conn.execute("DELETE FROM links_current WHERE target_id = 'c'"));
  // Whatever the refill inserts, this trigger takes the 'c' row out again.
  ORLITH_ASSERT_OK(conn.execute(
      "CREATE TEMP TRIGGER lose_c AFTER INSERT ON main.links_current WHEN NEW.target_id = 'c' "
      "BEGIN DELETE FROM links_current WHERE target_id = 'c'; END"));
  auto report = rebuild::rebuild_current(conn);
  ASSERT_FALSE(report);
  // The trigger removes 'c' again, so the audit after the refill finds 1 row of drift.
  EXPECT_EQ(report.error(), DbError::rebuild_failed(1));
  EXPECT_FALSE(conn.in_transaction());
  // After the rollback the table is back at its tampered two rows, not the projection's three.
  EXPECT_EQ(ORLITH_ASSERT_OK(conn.query_int64("SELECT COUNT(*) FROM links_current")), 2);
}

TEST(Rebuild, WithinRunsInTheCallersTransaction) {
  auto conn = ledger_with_history();
  ORLITH_ASSERT_OK(conn.execute("DELETE FROM links_current"));
  ORLITH_ASSERT_OK(conn.execute("BEGIN IMMEDIATE"));
  // Here the rebuild does not end the transaction. The caller's ROLLBACK undoes the refill, and
  // the count returns to 0.
  auto report = ORLITH_ASSERT_OK(rebuild::rebuild_within(conn));
  EXPECT_EQ(report.rows_rebuilt, 3u);
  EXPECT_TRUE(conn.in_transaction());
  ORLITH_ASSERT_OK(conn.execute("ROLLBACK"));
  EXPECT_EQ(ORLITH_ASSERT_OK(conn.query_int64("SELECT COUNT(*) FROM links_current")), 0);
}

}  // namespace
}  // namespace orlith::integrity
