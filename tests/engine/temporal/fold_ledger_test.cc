// Folding a ledger written through the schema's own triggers: the log rows that real
// concept and link writes leave behind fold into the beliefs those writes stated, and
// the fold statements' work on such a log.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <span>
#include <string_view>
#include <tuple>

#include "schema/migrations.h"
#include "temporal/replay.h"
#include "test_support.h"

namespace orlith::temporal::replay {
namespace {

using sqlite::Connection;
using sqlite::Value;

using ::orlith::testing::kOpenEnd;

std::string at(int day) { return fmt::format("2024-02-{:02}T00:00:00.000000Z", day); }

class Ledger {
 public:
  Ledger() {
    conn_ = ORLITH_ASSERT_OK(Connection::open(dir_.file("ledger.db"), sqlite::OpenMode::ReadWriteCreate));
    ORLITH_ASSERT_OK(conn_.configure_ledger({}));
    ORLITH_ASSERT_OK(schema::migrations::run(conn_));
  }
  Connection& conn() { return conn_; }

  void insert_concept(const std::string& id, const std::string& title, const std::string& when) {
    const Value p[] = {id, title, "about " + title, at(1), when};
    ORLITH_ASSERT_OK(conn_.execute(
        "INSERT INTO concepts (id, title, content, valid_from, recorded_at) VALUES (?1, ?2, ?3, ?4, ?5)", p));
  }
  void update_concept(const std::string& id, const std::string& title, int retired, const std::string& when) {
    const Value p[] = {id, title, std::int64_t{retired}, when};
    ORLITH_ASSERT_OK(conn_.execute("UPDATE concepts SET title = ?2, retired = ?3, recorded_at = ?4 WHERE id = ?1", p));
  }
  void insert_link(const std::string& s, const std::string& t, const std::string& from, const std::string& to,
                   const std::string& when, double weight) {
    const Value p[] = {s, t, from, to, when, weight};
    ORLITH_ASSERT_OK(conn_.execute(
        "INSERT INTO links (source_id, target_id, edge_type, valid_from, valid_to, recorded_at, weight)"
        " VALUES (?1, ?2, 'REL', ?3, ?4, ?5, ?6)",
        p));
  }

 private:
  testing::TempDir dir_;
  Connection conn_;
};

TEST(FoldLedger, RetirementRevivalAndClosingThroughTheTriggers) {
  Ledger ledger;
  ledger.insert_concept("c1", "first", at(1));
  ledger.insert_concept("c2", "other", at(1));
  ledger.insert_link("c1", "c2", at(1), kOpenEnd, at(1), 1.0);
  ledger.update_concept("c1", "first", 1, at(2));             // retired
  ledger.insert_link("c1", "c2", at(1), at(3), at(3), 2.5);   // the interval closed
  ledger.update_concept("c1", "back", 0, at(4));              // live again

  struct Case {
    int day;
    std::optional<std::string> c1_title;
    std::string valid_to;
  };
  for (const Case& c : std::vector<Case>{{1, "first", kOpenEnd}, {2, std::nullopt, kOpenEnd},
                                         {3, std::nullopt, at(3)}, {4, "back", at(3)}}) {
    auto state = ORLITH_ASSERT_OK(fold(ledger.conn(), at(c.day), HOT_FOLD));
    if (c.c1_title) {
      ASSERT_EQ(state.concepts.count("c1"), 1u) << c.day;
      EXPECT_EQ(state.concepts.at("c1").title, *c.c1_title) << c.day;
    } else {
      EXPECT_EQ(state.concepts.count("c1"), 0u) << c.day;
    }
    EXPECT_EQ(state.concepts.at("c2"), (NodeAttributes{"c2", "other", "about other", std::nullopt})) << c.day;
    EXPECT_EQ(state.edges, (std::vector<EdgeBelief>{{"c1", "c2", "REL", at(1), c.valid_to, "main"}})) << c.day;
  }
  auto head = ORLITH_ASSERT_OK(fold(ledger.conn(), at(9), HOT_FOLD));
  EXPECT_EQ(head.seq_anchor, ORLITH_ASSERT_OK(ledger.conn().query_int64("SELECT MAX(seq_id) FROM transaction_log")));
}

// The VM steps and sorts of one run of a fold statement, its rows stepped through.
struct Work {
  int steps;
  int sorts;
  int rows;
};
Work run_counted(Connection& conn, std::string_view sql, std::span<const Value> params) {
  auto stmt = ORLITH_ASSERT_OK(conn.prepare(sql));
  ORLITH_ASSERT_OK(stmt.bind_all(params));
  int rows = 0;
  while (ORLITH_ASSERT_OK(stmt.step())) ++rows;
  return {sqlite3_stmt_status(stmt.handle(), SQLITE_STMTSTATUS_VM_STEP, 0),
          sqlite3_stmt_status(stmt.handle(), SQLITE_STMTSTATUS_SORT, 0), rows};
}

// The fold statements walk the log once in seq_id order: no sort, a bounded number of
// VM steps per row they read, and an anchored fold reads the rows after its anchor
// only, however long the log before it.
TEST(FoldLedger, StatementsReadTheLogOnceAndAnchoredOnesOnlyItsTail) {
  Ledger ledger;
  ORLITH_ASSERT_OK(ledger.conn().execute(
      "INSERT INTO branches (branch_id, parent_id, forked_at, created_at) VALUES "
      "('f', 'main', '2024-02-05T00:00:00.000000Z', '2024-02-05T00:00:00.000000Z')"));
  const std::vector<Value> lineage{at(9), "f", std::int64_t{0}, Value(), "main", std::int64_t{1}, at(5)};
  auto grow = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      ledger.insert_concept(fmt::format("c{}", i), "t", at(2));
      ledger.insert_link(fmt::format("c{}", i), "c0", at(1), kOpenEnd, at(2), 1.0);
    }
  };
  auto head = [&] { return ORLITH_ASSERT_OK(ledger.conn().query_int64("SELECT MAX(seq_id) FROM transaction_log")); };

  grow(0, 100);
  for (int round = 0; round < 2; ++round) {
    const std::int64_t rows = head();
    const std::vector<Value> instant{at(9)};
    const std::vector<Value> anchored{at(9), rows - 5};
    for (auto [name, sql, params, read] :
         std::vector<std::tuple<std::string, std::string, std::vector<Value>, std::int64_t>>{
             {"hot", std::string(HOT_FOLD), instant, rows},
             {"anchored", std::string(ANCHORED_HOT_FOLD), anchored, 5},
             {"lineage", bounded_hot_fold(2, 2), lineage, rows},
         }) {
      const Work work = run_counted(ledger.conn(), sql, params);
      EXPECT_EQ(work.sorts, 0) << name;
      EXPECT_EQ(work.rows, read) << name;
      EXPECT_LE(work.steps, 40 * read + 60) << name << " at " << rows << " rows";
    }
    if (round == 0) grow(100, 300);  // the second round: three times the log
  }
}

}  // namespace
}  // namespace orlith::temporal::replay
