// The walk against the statement it replaced, and the work it does: the same answers as
// the recursive statement over the whole ledger (read_oracle.h) on a ledger with history
// and lineages; plans that stay on the node's own rows with planner statistics; work
// that does not grow with history the walk never reaches, nor with the depth bound on
// a cycle.
#include "graph/walk.h"

#include <gtest/gtest.h>
#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graph/builder.h"
#include "graph/neighbours.h"
#include "graph/read_oracle.h"
#include "graph/subgraph_load.h"
#include "graph/walk_ledger.h"
#include "schema/upkeep.h"
#include "work_counter.h"

namespace orlith::graph::walk {
namespace {

using builder::TraversalBuilder;
using builder::WalkOutcome;
using lineage::LineageShape;
using testing::kWalkEpoch;
using testing::kWalkNow;
using testing::stamp;
using testing::WorkCounter;

class WalkTest : public testing::WalkLedger {
 protected:
  builder::WalkIds walk(const TraversalBuilder& b) { return ORLITH_ASSERT_OK(b.execute_ids_explained(conn_, kWalkNow)); }

  std::uint64_t work(const TraversalBuilder& b) {
    WorkCounter counter(conn_);
    walk(b);
    return counter.ticks();
  }

  // The virtual-machine steps of the walk's own link reads.
  int read_steps(const TraversalBuilder& b) {
    const auto resolved = ORLITH_ASSERT_OK(lineage::resolve_for(conn_, b.branch()));
    auto read = ORLITH_ASSERT_OK(
        neighbours::NeighbourRead::prepare(conn_, b, kWalkNow, resolved, neighbours::Columns::Targets));
    ORLITH_ASSERT_OK(run(read, b.start(), b.max_depth(), b.limit()));
    return read.vm_steps();
  }

  std::uint64_t load_work(const TraversalBuilder& b) {
    WorkCounter counter(conn_);
    ORLITH_ASSERT_OK(subgraph::load_subgraph_with(conn_, b, kWalkNow, 1u << 30));
    return counter.ticks();
  }

  // A random ledger of twelve nodes: links of two types and three weights, some with a
  // closed valid interval, re-recorded later with another weight or end.
  void random_history(std::mt19937& rng, const std::string& branch, int first_second, int last_second) {
    std::uniform_int_distribution<int> node(0, 11), coin(0, 3), second(first_second, last_second);
    // Distinct stamps, so that no two writes of one key collide.
    auto stamp = [&](int s) { return fmt::format("2024-01-01T00:00:{:02}.{:06}Z", s, ++writes_); };
    const double weights[] = {0.2, 0.7, 1.0};
    for (int i = 0; i < 25; ++i) {
      testing::WalkLink l{.source = fmt::format("n{}", node(rng)), .target = fmt::format("n{}", node(rng)),
                          .edge_type = coin(rng) == 0 ? "Y" : "X", .weight = weights[coin(rng) % 3],
                          .recorded_at = stamp(second(rng)), .branch = branch};
      if (coin(rng) == 0) l.valid_to = "2022-01-01T00:00:00.000000Z";
      link(l);
      if (coin(rng) == 0) {
        l.recorded_at = stamp(second(rng));
        l.weight = weights[coin(rng) % 3];
        if (coin(rng) < 2) l.valid_to = "2021-06-01T00:00:00.000000Z";
        link(l);
      }
    }
  }

  void expect_same_as_reference(std::mt19937& rng, int cases) {
    std::uniform_int_distribution<int> node(0, 12), pick(0, 100);
    const std::uint64_t depths[] = {0, 1, 2, 3, 7};
    const std::vector<std::optional<std::string>> recorded = {std::nullopt, stamp(12), stamp(27), stamp(44),
                                                              stamp(59)};
    const std::vector<std::optional<std::string>> branches = {std::nullopt, "b1", "b2"};
    const bool forked = ORLITH_ASSERT_OK(lineage::Lineages::load(conn_)).rows().size() > 1;
    for (int i = 0; i < cases; ++i) {
      auto b = TraversalBuilder(fmt::format("n{}", node(rng)), depths[pick(rng) % 5], pick(rng) % 2 ? 0.5 : 0.0);
      if (pick(rng) % 3 == 0) b = std::move(b).edge_types({"X"});
      if (pick(rng) % 3 == 0) b = std::move(b).as_of_valid("2021-12-01T00:00:00.000000Z");
      if (auto r = recorded[pick(rng) % 5]) b = std::move(b).as_of_recorded(*r);
      if (forked) {
        if (auto name = branches[pick(rng) % 3]) b = std::move(b).branch(*name);
      }
      if (pick(rng) % 3 == 0) b = std::move(b).limit(static_cast<std::uint64_t>(pick(rng) % 9));
      SCOPED_TRACE(fmt::format("case {}: {} depth {} branch {} recorded {} limit {}", i, b.start(), b.max_depth(),
                               b.branch().value_or("-"), b.as_of_recorded().value_or("-"),
                               b.limit() ? fmt::format("{}", *b.limit()) : "-"));
      const auto want = testing::oracle::walk(conn_, b, kWalkNow);
      const auto got = walk(b);
      EXPECT_EQ(got.outcome == WalkOutcome::Truncated, want.truncated);
      // Which rows a limit cuts follows each read's row order; that order is the
      // reference's only for the present rows of a lineage without ancestors.
      const bool ordered = !b.as_of_recorded() && (!forked || !b.branch() || *b.branch() == "main");
      if (!want.truncated || ordered) {
        EXPECT_EQ(got.ids, want.ids);
      }
    }
  }

  int writes_ = 0;
};

TEST_F(WalkTest, AnswersAsTheWholeLedgerStatementDid) {
  std::mt19937 rng(20240601);
  for (int i = 0; i < 12; ++i) add({.id = fmt::format("n{}", i), .recorded_at = stamp(0)});
  retire("n5", stamp(30));
  random_history(rng, "main", 1, 59);
  expect_same_as_reference(rng, 150);  // one lineage

  fork("b1", "main", stamp(20));
  random_history(rng, "b1", 21, 59);
  fork("b2", "b1", stamp(35));
  random_history(rng, "b2", 36, 59);
  expect_same_as_reference(rng, 400);
}

TEST_F(WalkTest, ACycleIsWalkedOnceWhateverTheDepthBound) {
  add_concepts({"a", "b"});
  link("a", "b");
  link("b", "a");
  const auto shallow = TraversalBuilder("a", 4, 0.0);
  const auto deep = TraversalBuilder("a", 1'000'000, 0.0);
  EXPECT_EQ(walk(deep).ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(work(deep), work(shallow));
  EXPECT_EQ(load_work(deep), load_work(shallow));
  // A limit counts (node, depth) rows, so the limited walk goes round until it is spent.
  EXPECT_EQ(walk(deep.limit(1000)).outcome, WalkOutcome::Truncated);
}

TEST_F(WalkTest, PastAndForkedWalksReadOnlyWhatTheyReach) {
  for (int i = 0; i < 40; ++i) add({.id = fmt::format("n{}", i), .recorded_at = stamp(0)});
  // Rows on both sides of every range the walks read: a range that ends the index
  // costs one comparison less, which is not the growth this test looks for.
  add({.id = "z", .recorded_at = stamp(0)});
  link({.source = "z", .target = "z", .recorded_at = stamp(1)});
  link({.source = "n0", .target = "n1", .recorded_at = stamp(1)});
  link({.source = "n1", .target = "n2", .recorded_at = stamp(2)});
  link({.source = "n0", .target = "n1", .weight = 0.5, .recorded_at = stamp(8)});
  fork("b1", "main", stamp(5));
  link({.source = "n2", .target = "n3", .recorded_at = stamp(6), .branch = "b1"});
  link({.source = "z", .target = "z", .recorded_at = stamp(6), .branch = "b1"});
  const std::vector<TraversalBuilder> walks = {
      TraversalBuilder("n0", 3, 0.0).as_of_recorded(stamp(4)),
      TraversalBuilder("n0", 3, 0.0).branch("b1"),
      TraversalBuilder("n0", 3, 0.0).branch("b1").as_of_recorded(stamp(7)),
  };
  std::vector<int> before;
  for (const auto& b : walks) before.push_back(read_steps(b));
  EXPECT_EQ(walk(walks[1]).ids, (std::vector<std::string>{"n0", "n1", "n2", "n3"}));

  // History the walks never reach, on both lineages, before and after every instant.
  for (int i = 10; i < 40; ++i) {
    for (int second : {2, 3, 6, 9}) {
      for (const char* branch : {"main", "b1"}) {
        link({.source = fmt::format("n{}", i), .target = fmt::format("n{}", (i * 7) % 40), .weight = second / 10.0,
              .recorded_at = stamp(second), .branch = branch});
      }
    }
  }
  for (std::size_t i = 0; i < walks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read_steps(walks[i]), before[i]);
  }
}

TEST_F(WalkTest, EdgeTypesStayOutOfTheStatement) {
  // One numbered parameter per type would cost the statement's compile the square of
  // their number: the text must not grow with the list.
  add_concepts({"a", "b", "c"});
  link("a", "b", 1.0, "OTHER");
  link("a", "c");
  link("b", "c", 1.0, "OTHER");
  std::vector<std::string> many;
  for (int i = 0; i < 5000; ++i) many.push_back(fmt::format("T{}", i));
  many.push_back("OTHER");
  const auto every = TraversalBuilder("a", 2, 0.0);
  const auto typed = every.edge_types(many);
  const std::vector<lineage::Ancestor> ancestry = {{"b1", 0, std::nullopt}, {"main", 1, stamp(5)}};
  for (auto shape : {LineageShape::Single, LineageShape::Root, LineageShape::Forked}) {
    const auto& lineage = shape == LineageShape::Forked ? ancestry : decltype(ancestry){};
    for (auto columns : {neighbours::Columns::Targets, neighbours::Columns::Edges}) {
      EXPECT_EQ(neighbours::statement(typed, shape, lineage, columns),
                neighbours::statement(every, shape, lineage, columns));
    }
  }
  EXPECT_EQ(walk(typed).ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(walk(every.edge_types({"REL"})).ids, (std::vector<std::string>{"a", "c"}));
  const auto loaded = ORLITH_ASSERT_OK(subgraph::load_subgraph_with(conn_, typed, kWalkNow, 1u << 30));
  EXPECT_EQ(loaded.edge_count(), 2u);
}

// SQLite copies each text column a row answers into a buffer it allocates for the run
// and frees when the run ends, once per node read: a walk that follows targets answers
// only the target and the type its filter checks.
TEST_F(WalkTest, AWalkThatFollowsTargetsAnswersTwoColumns) {
  const std::vector<lineage::Ancestor> ancestry = {{"b1", 0, std::nullopt}, {"main", 1, stamp(5)}};
  const auto now = TraversalBuilder("a", 2, 0.0);
  const auto past = now.as_of_recorded(stamp(1));
  struct Case {
    LineageShape shape;
    const TraversalBuilder& walk;
  };
  for (const auto& c : {Case{LineageShape::Single, now}, Case{LineageShape::Root, now},
                        Case{LineageShape::Forked, past}}) {
    const auto& lineage = c.shape == LineageShape::Forked ? ancestry : decltype(ancestry){};
    for (auto [columns, answered] : {std::pair{neighbours::Columns::Targets, 2}, {neighbours::Columns::Edges, 5}}) {
      auto stmt = ORLITH_ASSERT_OK(conn_.prepare(neighbours::statement(c.walk, c.shape, lineage, columns)));
      EXPECT_EQ(stmt.column_count(), answered);
    }
  }
}

TEST_F(WalkTest, PlansStayOnTheNodesRowsWithStatistics) {
  for (int i = 0; i < 30; ++i) add({.id = fmt::format("n{}", i), .recorded_at = stamp(0)});
  for (int i = 0; i < 30; ++i) {
    link({.source = fmt::format("n{}", i), .target = fmt::format("n{}", (i + 1) % 30), .recorded_at = stamp(1)});
    link({.source = fmt::format("n{}", i), .target = fmt::format("n{}", (i + 1) % 30), .weight = 0.5,
          .recorded_at = stamp(2)});
  }
  const std::vector<lineage::Ancestor> ancestry = {{"b1", 0, std::nullopt}, {"main", 1, stamp(5)}};
  struct Case {
    const char* name;
    LineageShape shape;
    TraversalBuilder walk;
  };
  const auto now = TraversalBuilder("n0", 2, 0.0).edge_types({"REL"});
  const auto past = now.as_of_recorded(stamp(1));
  // Counted by an analysis, and the figures a file without statistics is given.
  for (const char* statistics : {"ANALYZE", "DROP TABLE sqlite_stat1"}) {
    SCOPED_TRACE(statistics);
    ORLITH_ASSERT_OK(conn_.execute(statistics));
    ORLITH_ASSERT_OK(schema::upkeep::keep_up(conn_));
    for (const auto& c : {Case{"single", LineageShape::Single, now}, Case{"root", LineageShape::Root, now},
                          Case{"forked", LineageShape::Forked, now}, Case{"single past", LineageShape::Single, past},
                          Case{"root past", LineageShape::Root, past},
                          Case{"forked past", LineageShape::Forked, past}}) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> plan;
      auto explain = [&](const std::string& text) {
        auto stmt = ORLITH_ASSERT_OK(conn_.prepare("EXPLAIN QUERY PLAN " + text));
        while (ORLITH_ASSERT_OK(stmt.step())) plan.push_back(ORLITH_ASSERT_OK(stmt.text(3)));
      };
      for (auto columns : {neighbours::Columns::Targets, neighbours::Columns::Edges}) {
        explain(neighbours::statement(c.walk, c.shape, c.shape == LineageShape::Forked ? ancestry : decltype(ancestry){},
                                      columns));
      }
      const bool forked_now = c.shape == LineageShape::Forked && !c.walk.as_of_recorded();
      if (forked_now) explain(neighbours::fork_probe_statement());
      for (const auto& line : plan) {
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find("BLOOM"), std::string::npos);
        // The stored tables are only ever searched by key, never scanned.
        for (const char* alias : {"SCAN l", "SCAN t", "SCAN n"}) EXPECT_FALSE(line.starts_with(alias));
        // A present step reads one index and no table row.
        if (c.walk.as_of_recorded() || !line.starts_with("SEARCH l")) continue;
        if (c.shape == LineageShape::Single) {
          EXPECT_EQ(line, "SEARCH l USING COVERING INDEX idx_lc_traversal_cover (source_id=? AND valid_from<?)");
        } else if (c.shape == LineageShape::Root) {
          EXPECT_EQ(line,
                    "SEARCH l USING COVERING INDEX idx_lc_lineage_walk (source_id=? AND branch_id=? AND valid_from<?)");
        } else {
          EXPECT_EQ(line, "SEARCH l USING COVERING INDEX idx_lc_lineage_walk (source_id=?)");
        }
      }
      // The fork's probe walks the key's versions newest first and stops at the first.
      EXPECT_EQ(std::count(plan.begin(), plan.end(),
                           "SEARCH n USING INDEX idx_txlog_fold_partition (table_name=? AND entity_id=? AND branch_id=?)"),
                forked_now ? 1 : 0);
      const bool reads_log = c.walk.as_of_recorded().has_value();
      EXPECT_EQ(std::any_of(plan.begin(), plan.end(),
                            [](const std::string& line) {
                              return line.starts_with("SEARCH t USING INDEX idx_txlog_fold_partition (table_name=? AND "
                                                      "entity_id>? AND entity_id<?)");
                            }),
                reads_log);
    }
  }
}

TEST_F(WalkTest, PastReadsJudgeTheNewestVersionAsTheStatementDid) {
  // A past read keeps the newest version of each key within the instant and judges it
  // in code: each boundary of the filters, a version whose payload names another
  // source, and values the payload holds in another type than the write path writes.
  for (const char* id : {"a", "b", "c", "d", "e", "f", "g", "h", "i"}) add({.id = id, .recorded_at = stamp(0)});
  const std::string valid = "2022-01-01T00:00:00.000000Z";
  link({.source = "a", .target = "b", .valid_from = valid, .recorded_at = stamp(1)});  // starts at the instant
  link({.source = "a", .target = "c", .valid_to = valid, .recorded_at = stamp(1)});    // ends at it
  link({.source = "a", .target = "d", .weight = 0.5, .recorded_at = stamp(1)});        // at the minimum weight
  link({.source = "a", .target = "e", .recorded_at = stamp(1)});
  link({.source = "a", .target = "e", .weight = 0.2, .recorded_at = stamp(3)});  // newer, below the minimum
  link({.source = "a", .target = "f", .recorded_at = stamp(5)});                 // after the instant
  const auto hand_written = [&](const std::string& target, const std::string& payload) {
    const std::array<sqlite::Value, 3> params{fmt::format("a|{}|REL|{}", target, kWalkEpoch), payload, stamp(2)};
    ORLITH_ASSERT_OK(conn_.execute(
        "INSERT INTO transaction_log (table_name, entity_id, operation, payload, recorded_at, branch_id) "
        "VALUES ('links', ?1, 'I', ?2, ?3, 'main')",
        params));
  };
  hand_written("g", fmt::format(R"({{"source_id":"z","target_id":"g","edge_type":"REL","valid_from":"{}",)"
                                R"("valid_to":"{}","weight":1.0}})",
                                kWalkEpoch, orlith::testing::kOpenEnd));
  hand_written("h", fmt::format(R"({{"source_id":"a","target_id":"h","edge_type":"REL","valid_from":"{}",)"
                                R"("valid_to":"{}","weight":1}})",
                                kWalkEpoch, orlith::testing::kOpenEnd));
  hand_written("i", fmt::format(R"({{"source_id":"a","target_id":"i","edge_type":"REL","valid_from":null,)"
                                R"("valid_to":"{}","weight":1.0}})",
                                orlith::testing::kOpenEnd));
  const auto past = TraversalBuilder("a", 1, 0.5).as_of_recorded(stamp(4));
  for (const auto& b : {past, past.as_of_valid(valid), past.as_of_valid("2021-06-01T00:00:00.000000Z"),
                        TraversalBuilder("a", 1, 1.0).as_of_recorded(stamp(4)),
                        TraversalBuilder("a", 1, std::nan("")).as_of_recorded(stamp(4)), past.edge_types({"X"})}) {
    SCOPED_TRACE(fmt::format("valid {} weight {}", b.as_of_valid().value_or("-"), b.min_weight()));
    EXPECT_EQ(walk(b).ids, testing::oracle::walk(conn_, b, kWalkNow).ids);
  }
  EXPECT_EQ(walk(past.as_of_valid(valid)).ids, (std::vector<std::string>{"a", "b", "d", "h"}));
}

TEST_F(WalkTest, ARepeatedWalkCompilesNoStatement) {
  add_concepts({"a", "b", "c"});
  link("a", "b");
  link({.source = "b", .target = "c", .recorded_at = stamp(3)});
  link({.source = "a", .target = "b", .weight = 0.5, .recorded_at = stamp(6)});
  fork("b1", "main", stamp(4));
  link({.source = "c", .target = "a", .recorded_at = stamp(5), .branch = "b1"});
  // SQLite asks leave to read for every SELECT it compiles, recompiles included.
  std::uint64_t compiled = 0;
  conn_.set_authorizer([&](const sqlite::Access& access) {
    if (access.kind == sqlite::Access::Kind::Select) ++compiled;
    return true;
  });
  const auto now = TraversalBuilder("a", 3, 0.0);
  struct Case {
    const char* name;
    TraversalBuilder walk;
  };
  for (const auto& c : {Case{"now", now}, Case{"past", now.as_of_recorded(stamp(4))}, Case{"fork", now.branch("b1")},
                        Case{"fork past", now.branch("b1").as_of_recorded(stamp(5))},
                        Case{"limited", now.branch("b1").limit(3)}}) {
    SCOPED_TRACE(c.name);
    const auto first = walk(c.walk);
    compiled = 0;
    EXPECT_EQ(walk(c.walk).ids, first.ids);
    EXPECT_EQ(compiled, 0u);
    ORLITH_ASSERT_OK(subgraph::load_subgraph_with(conn_, c.walk, kWalkNow, 1u << 30));
    compiled = 0;
    ORLITH_ASSERT_OK(subgraph::load_subgraph_with(conn_, c.walk, kWalkNow, 1u << 30));
    EXPECT_EQ(compiled, 0u);
  }
}

TEST_F(WalkTest, SeesALineageAnotherConnectionCommitted) {
  add_concepts({"a", "b", "c"});
  link("a", "b");
  // Writes through a second connection on the file, as another handle's writer would.
  auto elsewhere = [&](const std::function<void()>& write) {
    auto other = ORLITH_ASSERT_OK(sqlite::Connection::open(dir_.file("ledger.db"), sqlite::OpenMode::ReadWrite));
    ORLITH_ASSERT_OK(other.configure_ledger({}));
    std::swap(conn_, other);
    write();
    std::swap(conn_, other);
  };
  const auto on_main = TraversalBuilder("a", 2, 0.0);
  const auto on_fork = on_main.branch("b1");
  EXPECT_EQ(walk(on_main).ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(on_fork.execute_ids_explained(conn_, kWalkNow).error().kind(), error::Kind::UnknownBranch);

  // With one lineage the walk reads rows without a lineage filter: the fork's link
  // would show on main if the walk still saw one lineage.
  elsewhere([&] {
    fork("b1", "main", stamp(2));
    link({.source = "a", .target = "c", .recorded_at = stamp(3), .branch = "b1"});
  });
  EXPECT_EQ(walk(on_main).ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(walk(on_fork).ids, (std::vector<std::string>{"a", "b", "c"}));

  elsewhere([&] { fork("b2", "b1", stamp(4)); });
  EXPECT_EQ(walk(on_fork.branch("b2")).ids, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace orlith::graph::walk
