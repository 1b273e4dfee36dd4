// The version-18 tables: what the baseline lays, and which rows the constraints refuse.
#include "schema/ddl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "schema/test_ledger.h"
#include "test_support.h"

namespace orlith::schema::ddl {
namespace {

using testing::at;
using testing::fresh_ledger;
using testing::LinkRow;
using testing::write_concept;
using testing::write_link;

// Returns the names of every schema object of the given type in the order the baseline laid them,
// since sqlite_master rowids follow creation; SQLite's internal objects and the concepts_fts_*
// shadow tables behind the full-text table are left out, so only the baseline's own objects are
// compared.
std::vector<std::string> names_of(sqlite::Connection& conn, const char* type) {
  auto stmt = ORLITH_ASSERT_OK(
      conn.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' "
                   "AND name NOT LIKE 'concepts_fts_%' ORDER BY rowid"));
  ORLITH_ASSERT_OK(stmt.bind(1, sqlite::Value(std::string(type))));
  std::vector<std::string> names;
  while (ORLITH_ASSERT_OK(stmt.step())) names.push_back(ORLITH_ASSERT_OK(stmt.text(0)));
  return names;
}

// The table and index lists check order as well as membership, because names_of sorts by rowid;
// triggers are checked by count alone, 17.
TEST(Baseline, LaysEveryTableIndexAndTriggerInOrder) {
  auto conn = fresh_ledger();
  EXPECT_EQ(names_of(conn, "table"),
            (std::vector<std::string>{"branches", "concepts", "links", "links_current", "transaction_log",
                                      "analytics_annotations", "log_integrity", "concepts_fts"}));
  EXPECT_EQ(names_of(conn, "index"),
            (std::vector<std::string>{"idx_lc_traversal_cover", "idx_lc_open_interval", "idx_lc_lineage_cut",
                                      "idx_txlog_time", "idx_txlog_entity", "idx_txlog_fold_partition",
                                      "idx_links_recorded_at", "idx_links_target", "idx_links_branch",
                                      "idx_txlog_branch", "idx_lc_lineage_walk"}));
  EXPECT_EQ(names_of(conn, "trigger").size(), 17u);
}

// The log_integrity check packs two columns into one number: id 1 with rows_removed 0 gives 1 * 10
// + 0 = 10. An empty sqlite_sequence means no AUTOINCREMENT table has handed out a key yet.
TEST(Baseline, NewFileHoldsTrunkAndCleanIntegrityRow) {
  auto conn = fresh_ledger();
  auto main_row = ORLITH_ASSERT_OK(conn.query_value(
      "SELECT branch_id || '|' || COALESCE(parent_id, 'null') || '|' || COALESCE(forked_at, 'null') || '|' || "
      "created_at FROM branches"));
  EXPECT_EQ(std::get<std::string>(*main_row), "main|null|null|2024-01-01T00:00:00.000000Z");
  EXPECT_EQ(ORLITH_ASSERT_OK(conn.query_int64("SELECT id * 10 + rows_removed FROM log_integrity")), 10);
  EXPECT_EQ(ORLITH_ASSERT_OK(conn.query_int64("SELECT COUNT(*) FROM sqlite_sequence")), 0);
}

// Each index, read-index, trigger and links statement is run a second time over a laid ledger and
// must succeed, so all of them must tolerate objects that already exist.
TEST(Baseline, LayingTwiceIsHarmless) {
  auto conn = fresh_ledger();
  for (auto statement : CREATE_INDICES) ORLITH_ASSERT_OK(conn.execute(statement));
  for (auto statement : READ_INDICES) ORLITH_ASSERT_OK(conn.execute(statement));
  for (auto statement : TRIGGERS) ORLITH_ASSERT_OK(conn.execute(statement));
  ORLITH_ASSERT_OK(conn.execute(CREATE_LINKS));
}

// The two concept writes leave log rows 1 and 2. Row 1 is deleted while orlith_archive_session
// exists, and the mark is then reset to 0, so re-laying the row has to find the gap from the log
// itself and report 1.
TEST(Baseline, IntegrityRowRecomputesTheGapFromTheLog) {
  auto conn = fresh_ledger();
  ORLITH_ASSERT_OK(write_concept(conn, "a", at(1)));
  ORLITH_ASSERT_OK(write_concept(conn, "b", at(1)));
  ORLITH_ASSERT_OK(conn.execute(LAY_LOG_INTEGRITY_ROW));
  EXPECT_EQ(ORLITH_ASSERT_OK(conn.query_int64("SELECT rows_removed FROM log_integrity")), 0);
  ORLITH_ASSERT_OK(conn.execute("CREATE TABLE orlith_archive_session (x)"));
  ORLITH_ASSERT_OK(conn.execute("DELETE FROM transaction_log WHERE seq_id = 1"));
  ORLITH_ASSERT_OK(conn.execute("DROP TABLE orlith_archive_session"));
  ORLITH_ASSERT_OK(conn.execute("UPDATE log_integrity SET rows_removed = 0"));
  ORLITH_ASSERT_OK(conn.execute(LAY_LOG_INTEGRITY_ROW));
  EXPECT_EQ(ORLITH_ASSERT_OK(conn.query_int64("SELECT rows_removed FROM log_integrity")), 1);
}

// Each statement runs on a ledger holding concepts a and b on 'main' and lineage 'b1'.
struct ConstraintCase {
  // Label printed beside the failure text when the outcome differs.
  const char* what;
  std::string sql;
  // Whether execute is expected to succeed.
  bool accepted;
};

// The same stamp fills valid_from and recorded_at, so the stamp's shape alone decides the outcome.
// Month 13 passes because only the shape is constrained.
std::string concept_at(const std::string& stamp) {
  return "INSERT INTO concepts (id, title, valid_from, recorded_at) VALUES ('c', 't', '" + stamp + "', '" +
         stamp + "')";
}

// The weight is spliced into the SQL as written: "9e999" overflows to infinity when SQLite parses
// it, and "'heavy'" arrives as text.
std::string link_weighted(const std::string& weight) {
  return "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, weight) VALUES "
         "('a', 'b', 'X', '2024-01-01T00:00:00.000000Z', '2024-01-01T00:00:09.000000Z', " +
         weight + ")";
}

TEST(Constraints, RefuseMalformedRows) {
  const std::string link_head =
      "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, branch_id) VALUES ";
  const std::vector<ConstraintCase> cases = {
      {"20-character stamp", concept_at("2024-01-01T00:00:00Z"), false},
      {"stamp with offset", concept_at("2024-01-01T00:00:00.000000+01:00"), false},
      {"month 13 has the right shape", concept_at("2024-13-01T00:00:00.000000Z"), true},
      {"negative weight", link_weighted("-0.5"), false},
      {"infinite weight", link_weighted("9e999"), false},
      {"zero weight", link_weighted("0.0"), true},
      {"integer weight is stored as real", link_weighted("2"), true},
      {"text weight", link_weighted("'heavy'"), false},
      {"parent without fork point",
       "INSERT INTO branches VALUES ('x', 'main', NULL, '2024-01-01T00:00:01.000000Z')", false},
      {"fork point after creation",
       "INSERT INTO branches VALUES ('x', 'main', '2024-01-01T00:00:02.000000Z', '2024-01-01T00:00:01.000000Z')",
       false},
      {"root without parent", "INSERT INTO branches VALUES ('x', NULL, NULL, '2024-01-01T00:00:01.000000Z')", true},
      {"second integrity row", "INSERT INTO log_integrity (id, rows_removed) VALUES (2, 0)", false},
      {"integrity mark out of range", "UPDATE log_integrity SET rows_removed = 2", false},
      {"link to a missing concept", link_head + "('a', 'nope', 'X', '" + at(0) + "', '" + at(5) + "', 'main')",
       false},
      {"link on an unknown lineage", link_head + "('a', 'b', 'X', '" + at(0) + "', '" + at(5) + "', 'zz')", false},
      {"same key on another lineage", link_head + "('a', 'b', 'REL', '" + at(0) + "', '" + at(1) + "', 'b1')",
       true},
      {"same key at another stamp", link_head + "('a', 'b', 'REL', '" + at(0) + "', '" + at(2) + "', 'main')",
       true},
      {"exact repeat of the key", link_head + "('a', 'b', 'REL', '" + at(0) + "', '" + at(1) + "', 'main')",
       false},
      {"repeat of a concept identifier",
       "INSERT INTO concepts (id, title, valid_from, recorded_at, branch_id) VALUES ('a', 't', '" + at(0) +
           "', '" + at(3) + "', 'main')",
       false},
  };
  // Each case gets its own fresh ledger, so a row accepted by one case can never cause a
  // duplicate-key refusal in a later one.
  for (const auto& c : cases) {
    auto conn = fresh_ledger();
    ORLITH_ASSERT_OK(write_concept(conn, "a", at(1)));
    ORLITH_ASSERT_OK(write_concept(conn, "b", at(1)));
    ORLITH_ASSERT_OK(testing::write_branch(conn, "b1"));
    // A closed interval, so the single-open rule stays out of the key cases.
    ORLITH_ASSERT_OK(write_link(conn, LinkRow{.valid_to = at(30)}));
    auto result = conn.execute(c.sql);
    // On a mismatch the case label and the connection's error text are both printed.
    EXPECT_EQ(result.has_value(), c.accepted) << c.what << ": " << testing::failure_text(result);
  }
}

TEST(Constraints, WeightsAreStoredAsFiniteReals) {
  auto conn = fresh_ledger();
  ORLITH_ASSERT_OK(write_concept(conn, "a", at(1)));
  ORLITH_ASSERT_OK(write_concept(conn, "b", at(1)));
  ORLITH_ASSERT_OK(conn.execute(link_weighted("2")));
  // The literal 2 was written as an integer, so typeof reporting 'real' shows that it was
  // converted on storage.
  auto type = ORLITH_ASSERT_OK(conn.query_value("SELECT typeof(weight) FROM links"));
  EXPECT_EQ(std::get<std::string>(*type), "real");
  // A NaN reaches SQLite as NULL and meets NOT NULL.
  auto nan = write_link(conn, LinkRow{.weight = std::numeric_limits<double>::quiet_NaN()});
  // Stops the test here rather than reading error() from a success.
  ASSERT_FALSE(nan);
  EXPECT_NE(nan.error().message.find("NOT NULL"), std::string::npos) << nan.error().message;
}

// statement_naming finds the array entry that creates the named object. idx_links_target sits
// eighth in the index list above, hence position 7. An unknown name yields an empty result.
TEST(Ddl, StatementNamingFindsTheEntryByName) {
  EXPECT_EQ(statement_naming(CREATE_INDICES, "idx_links_target"), CREATE_INDICES[7]);
  EXPECT_EQ(statement_naming(TRIGGERS, "trg_txlog_mark_gap"), TRIGGERS[12]);
  EXPECT_FALSE(statement_naming(CREATE_INDICES, "idx_nowhere"));
}

}  // namespace
}  // namespace orlith::schema::ddl
