// Lineage reads on a ledger file: "main", b1 forked from it at T1 and b2 forked from
// b1 at T2, with keys churned in the parents after each fork. Each lineage must read
// what it inherits as it stood at its fork, its own rows over its ancestors', and the
// same at a past recorded instant through the log.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "graph/lineage.h"
#include "graph/lineage_sql.h"
#include "graph/plan.h"
#include "schema/migrations.h"
#include "test_support.h"
#include "util/template_fill.h"

namespace orlith::graph::lineage {
namespace {

using sqlite::Connection;
using sqlite::Value;

constexpr const char* V0 = "2020-01-01T00:00:00.000000Z";
constexpr const char* V1 = "2021-01-01T00:00:00.000000Z";
constexpr const char* OPEN = "9999-12-31T23:59:59.999999Z";

std::string rec(int second) { return fmt::format("2024-01-01T00:00:{:02}.000000Z", second); }

constexpr const char* kConcepts =
    "INSERT INTO concepts (id, title, valid_from, recorded_at) VALUES "
    "('a', 'a', '2020-01-01T00:00:00.000000Z', '2024-01-01T00:00:00.000000Z'), "
    "('b', 'b', '2020-01-01T00:00:00.000000Z', '2024-01-01T00:00:00.000000Z'), "
    "('c', 'c', '2020-01-01T00:00:00.000000Z', '2024-01-01T00:00:00.000000Z'), "
    "('d', 'd', '2020-01-01T00:00:00.000000Z', '2024-01-01T00:00:00.000000Z')";

class LedgerFile : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = ORLITH_ASSERT_OK(Connection::open(dir_.file("ledger.db"), sqlite::OpenMode::ReadWriteCreate));
    ORLITH_ASSERT_OK(conn_.configure_ledger({}));
    ORLITH_ASSERT_OK(schema::migrations::run(conn_));
    ORLITH_ASSERT_OK(conn_.execute(kConcepts));
  }

  void fork(const char* id, const char* parent, const std::string& at) {
    std::vector<Value> p{std::string(id), std::string(parent), at, at};
    ORLITH_ASSERT_OK(conn_.execute("INSERT INTO branches VALUES (?1, ?2, ?3, ?4)", p));
  }
  void link(const char* s, const char* t, const char* to, double weight, const std::string& at,
            const char* branch, const char* properties = "{}") {
    std::vector<Value> p{std::string(s), std::string(t), std::string("REL"), std::string(V0), at,
                         std::string(to), weight, std::string(properties), std::string(branch)};
    ORLITH_ASSERT_OK(conn_.execute("INSERT INTO links VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)", p));
  }

  // The story: main asserts a>b and a>c; b1 forks at T1; main then closes a>b, adds a>d
  // and reweighs a>c; b1 restates a>c and adds b>c; b2 forks from b1 at T2; b1 then
  // closes b>c.
  void tell_the_story() {
    link("a", "b", OPEN, 1.0, rec(1), "main", R"({"k":1})");
    link("a", "c", OPEN, 2.0, rec(1), "main");
    fork("b1", "main", rec(5));
    link("a", "b", V1, 1.0, rec(6), "main", R"({"k":1})");
    link("a", "d", OPEN, 1.0, rec(6), "main");
    link("a", "c", OPEN, 5.0, rec(7), "b1");
    link("b", "c", OPEN, 3.0, rec(7), "b1");
    fork("b2", "b1", rec(8));
    link("b", "c", V1, 3.0, rec(9), "b1");
    link("a", "c", OPEN, 2.5, rec(9), "main");
  }

  // What lineage `branch` believes, now or at recorded instant `recorded`, one line per
  // edge: "s>t valid_from valid_to weight lineage".
  std::vector<std::string> read(const char* branch, std::optional<std::string> recorded = std::nullopt) {
    auto resolved = ORLITH_ASSERT_OK(resolve_for(conn_, std::string(branch)));
    plan::LowerRequest req;
    req.shape = resolved.shape;
    req.ancestors = resolved.ancestry;
    req.has_recorded = recorded.has_value();
    req.recorded_idx = 1;
    req.branch_idx = 2;
    req.next_idx = 3;
    plan::Lowered lowered = plan::lower(req);
    std::string sql = util::fill(
        "{}SELECT l.source_id, l.target_id, l.valid_from, l.valid_to, l.weight, l.branch_id FROM {} l "
        "WHERE l.edge_type = 'REL'{} ORDER BY 1, 2, 3",
        {lowered.with_clause(), lowered.source, lowered.filter});
    std::vector<Value> params{recorded ? Value(*recorded) : Value(sqlite::Null{}), std::string(branch)};
    for (auto& v : ancestry_params(resolved.ancestry)) params.push_back(std::move(v));
    return rows(sql, params);
  }

  std::vector<std::string> rows(const std::string& sql, const std::vector<Value>& params) {
    auto stmt = ORLITH_ASSERT_OK(conn_.prepare(sql));
    ORLITH_ASSERT_OK(stmt.bind_all(params));
    std::vector<std::string> out;
    while (ORLITH_ASSERT_OK(stmt.step())) {
      out.push_back(fmt::format("{}>{} {} {} {} {}", ORLITH_ASSERT_OK(stmt.text(0)), ORLITH_ASSERT_OK(stmt.text(1)),
                                ORLITH_ASSERT_OK(stmt.text(2)) == V0 ? "V0" : "?",
                                short_end(ORLITH_ASSERT_OK(stmt.text(3))), ORLITH_ASSERT_OK(stmt.real(4)),
                                ORLITH_ASSERT_OK(stmt.text(5))));
    }
    return out;
  }

  static std::string short_end(const std::string& end) { return end == OPEN ? "open" : end == V1 ? "V1" : end; }

  orlith::testing::TempDir dir_;
  Connection conn_;
};

using Rows = std::vector<std::string>;

TEST_F(LedgerFile, EachLineageReadsItsOwnBelief) {
  tell_the_story();
  EXPECT_EQ(read("main"), (Rows{"a>b V0 V1 1 main", "a>c V0 open 2.5 main", "a>d V0 open 1 main"}));
  // a>b was closed in main after b1's fork: b1 reads it as it stood at the fork. Its own
  // a>c hides main's; a>d was asserted in main after the fork and never reaches b1.
  EXPECT_EQ(read("b1"), (Rows{"a>b V0 open 1 main", "a>c V0 open 5 b1", "b>c V0 V1 3 b1"}));
  // b2 inherits b1 as at T2 (b>c still open) and main as at T1, the earlier cut.
  EXPECT_EQ(read("b2"), (Rows{"a>b V0 open 1 main", "a>c V0 open 5 b1", "b>c V0 open 3 b1"}));
}

TEST_F(LedgerFile, PastRecordedInstantsFoldTheLog) {
  tell_the_story();
  struct Case {
    const char* branch;
    int second;
    Rows want;
  };
  const Case cases[] = {
      {"main", 1, {"a>b V0 open 1 main", "a>c V0 open 2 main"}},
      {"main", 6, {"a>b V0 V1 1 main", "a>c V0 open 2 main", "a>d V0 open 1 main"}},
      {"b1", 4, {"a>b V0 open 1 main", "a>c V0 open 2 main"}},
      {"b1", 7, {"a>b V0 open 1 main", "a>c V0 open 5 b1", "b>c V0 open 3 b1"}},
      {"b2", 8, {"a>b V0 open 1 main", "a>c V0 open 5 b1", "b>c V0 open 3 b1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.branch, rec(c.second)), c.want) << c.branch << " at " << c.second;
  }
  // At the newest instant the fold agrees with the live read on every lineage.
  for (const char* branch : {"main", "b1", "b2"}) EXPECT_EQ(read(branch, rec(59)), read(branch)) << branch;
}

TEST_F(LedgerFile, SingleLineageNeedsNoFilter) {
  link("a", "b", OPEN, 1.0, rec(1), "main");
  link("a", "b", V1, 1.0, rec(2), "main");
  EXPECT_EQ(read("main"), (Rows{"a>b V0 V1 1 main"}));
  EXPECT_EQ(read("main", rec(1)), (Rows{"a>b V0 open 1 main"}));
  EXPECT_EQ(read("main", rec(0)), Rows{});
}

class Retirement : public LedgerFile {
 protected:
  // Runs the retirement of s>t (valid_from V0) on `branch` to end at V1, stamped at 20 s.
  std::int64_t retire(const char* s, const char* t, const char* branch) {
    auto resolved = ORLITH_ASSERT_OK(resolve_for(conn_, std::string(branch)));
    std::vector<Value> p{std::string(s), std::string(t), std::string("REL"), std::string(V0),
                         std::string(branch), std::string(V1), rec(20)};
    for (auto& v : ancestry_params(resolved.ancestry)) p.push_back(std::move(v));
    ORLITH_ASSERT_OK(conn_.execute(retire_from_resolved(resolved.shape, resolved.ancestry), p));
    return conn_.changes();
  }
  std::optional<std::string> stored(const char* s, const char* t, const char* branch) {
    std::vector<Value> p{std::string(s), std::string(t), std::string(branch), rec(20)};
    auto v = ORLITH_ASSERT_OK(conn_.query_value(
        "SELECT valid_to || ' ' || printf('%g', weight) || ' ' || properties FROM links "
        "WHERE source_id = ?1 AND target_id = ?2 AND branch_id = ?3 AND recorded_at = ?4",
        p));
    if (!v) return std::nullopt;
    return std::get<std::string>(*v);
  }
};

TEST_F(Retirement, CopiesAnInheritedRowOntoTheWritingLineage) {
  tell_the_story();
  // b1 believes a>b only through main, and only through main's log, since main closed
  // it after the fork: the copy keeps the weight and properties believed at the fork.
  EXPECT_EQ(retire("a", "b", "b1"), 1);
  EXPECT_EQ(stored("a", "b", "b1"), std::string(V1) + R"( 1 {"k":1})");
  EXPECT_EQ(read("b1"), (Rows{"a>b V0 V1 1 b1", "a>c V0 open 5 b1", "b>c V0 V1 3 b1"}));

  // b2 inherits a>c from b1 (weight 5), not from main (2.5).
  EXPECT_EQ(retire("a", "c", "b2"), 1);
  EXPECT_EQ(stored("a", "c", "b2"), std::string(V1) + " 5 {}");
}

TEST_F(Retirement, InsertsNothingForAnEdgeNotBelieved) {
  tell_the_story();
  auto before = ORLITH_ASSERT_OK(conn_.query_int64("SELECT COUNT(*) FROM links"));
  EXPECT_EQ(retire("a", "d", "b1"), 0);  // main asserted it after b1's fork
  EXPECT_EQ(retire("d", "a", "main"), 0);
  EXPECT_EQ(retire("b", "c", "main"), 0);  // b1's edge, not main's
  EXPECT_EQ(ORLITH_ASSERT_OK(conn_.query_int64("SELECT COUNT(*) FROM links")), before);

  EXPECT_EQ(retire("a", "c", "main"), 1);
  EXPECT_EQ(stored("a", "c", "main"), std::string(V1) + " 2.5 {}");
}

TEST_F(Retirement, InheritedWeightSurvivesTheLogExactly) {
  const double awkward = 0.1 + 0.2;
  link("a", "b", OPEN, awkward, rec(1), "main");
  fork("b1", "main", rec(2));
  link("a", "b", V1, awkward, rec(3), "main");  // churned: b1 reads it from the log
  EXPECT_EQ(retire("a", "b", "b1"), 1);
  std::vector<Value> p{std::string("b1"), awkward};
  EXPECT_EQ(ORLITH_ASSERT_OK(conn_.query_int64(
                "SELECT COUNT(*) FROM links WHERE branch_id = ?1 AND weight = ?2 AND typeof(weight) = 'real'", p)),
            1);
}

TEST_F(Retirement, SingleLineage) {
  link("a", "b", OPEN, 0.75, rec(1), "main", R"({"x":[1,2]})");
  EXPECT_EQ(retire("a", "b", "main"), 1);
  EXPECT_EQ(stored("a", "b", "main"), std::string(V1) + R"( 0.75 {"x":[1,2]})");
  EXPECT_EQ(retire("a", "c", "main"), 0);
}

TEST_F(LedgerFile, OverlapCandidatesSeeInheritedIntervals) {
  tell_the_story();
  auto resolved = ORLITH_ASSERT_OK(resolve_for(conn_, std::string("b1")));
  std::vector<Value> p{std::string("a"), std::string("b"), std::string("REL"), std::string(V1), std::string("b1")};
  for (auto& v : ancestry_params(resolved.ancestry)) p.push_back(std::move(v));
  auto stmt = ORLITH_ASSERT_OK(conn_.prepare(overlap_candidates_resolved(resolved.shape, resolved.ancestry)));
  ORLITH_ASSERT_OK(stmt.bind_all(p));
  ASSERT_TRUE(ORLITH_ASSERT_OK(stmt.step()));
  EXPECT_EQ(ORLITH_ASSERT_OK(stmt.text(0)), V0);
  EXPECT_EQ(ORLITH_ASSERT_OK(stmt.text(1)), OPEN);  // as at the fork, not main's closed end
  EXPECT_EQ(ORLITH_ASSERT_OK(stmt.text(2)), "main");  // inherited, not b1's own
  EXPECT_FALSE(ORLITH_ASSERT_OK(stmt.step()));

  // The asserted interval's own start is not a candidate.
  p[3] = std::string(V0);
  stmt = ORLITH_ASSERT_OK(conn_.prepare(overlap_candidates_resolved(resolved.shape, resolved.ancestry)));
  ORLITH_ASSERT_OK(stmt.bind_all(p));
  EXPECT_FALSE(ORLITH_ASSERT_OK(stmt.step()));
}

TEST_F(LedgerFile, DiffListsWhatTheFirstBelievesAndTheSecondLacks) {
  tell_the_story();
  auto b1 = ORLITH_ASSERT_OK(Lineages::load(conn_)).ancestry("b1");
  auto main = ORLITH_ASSERT_OK(Lineages::load(conn_)).ancestry("main");
  auto diff = [&](const char* a_name, const std::vector<Ancestor>& a, const char* b_name,
                  const std::vector<Ancestor>& b) {
    std::vector<Value> p{std::string(a_name), std::string(b_name)};
    for (auto& v : ancestry_params(a)) p.push_back(std::move(v));
    for (auto& v : ancestry_params(b)) p.push_back(std::move(v));
    std::string sql = diff_sql(a, b);
    // The row shape of a diff differs from read(): edge type sits third.
    auto stmt = ORLITH_ASSERT_OK(conn_.prepare(sql));
    ORLITH_ASSERT_OK(stmt.bind_all(p));
    Rows out;
    while (ORLITH_ASSERT_OK(stmt.step())) {
      out.push_back(fmt::format("{}>{} {} {} {}", ORLITH_ASSERT_OK(stmt.text(0)), ORLITH_ASSERT_OK(stmt.text(1)),
                                short_end(ORLITH_ASSERT_OK(stmt.text(4))), ORLITH_ASSERT_OK(stmt.real(5)),
                                ORLITH_ASSERT_OK(stmt.text(6))));
    }
    return out;
  };
  EXPECT_EQ(diff("b1", b1, "main", main), (Rows{"a>b open 1 main", "a>c open 5 b1", "b>c V1 3 b1"}));
  EXPECT_EQ(diff("main", main, "b1", b1), (Rows{"a>b V1 1 main", "a>c open 2.5 main", "a>d open 1 main"}));
  EXPECT_EQ(diff("b1", b1, "b1", b1), Rows{});
}

}  // namespace
}  // namespace orlith::graph::lineage
