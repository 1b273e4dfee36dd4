// Subgraph loading: which edges and nodes land in the result (one link past the walk,
// filters applied twice, duplicates from repeated depths removed, unhydrated endpoints
// pruned), the byte budget spent edge by edge and node by node, and the refusals.
#include "graph/subgraph_load.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "graph/algorithms/paths.h"
#include "graph/walk_ledger.h"

namespace orlith::graph::subgraph {
namespace {

using builder::TraversalBuilder;
using testing::kWalkNow;
using testing::stamp;

// Passed as the walk's minimum weight, so no edge is kept out by weight; compare the 0.0 minimum
// further down, which drops a negative weight.
constexpr double kAnyWeight = -std::numeric_limits<double>::infinity();
// 2^30 bytes, far above what these few-node graphs charge, so only the tests that pass a budget
// see a refusal.
constexpr std::uint64_t kPlenty = 1u << 30;

// Every walk in these tests goes through here unless it needs a minimum weight of its own.
TraversalBuilder from(const char* start, std::uint64_t hops) { return TraversalBuilder(start, hops, kAnyWeight); }

class SubgraphLoad : public testing::WalkLedger {
 protected:
  Subgraph load(const TraversalBuilder& b, std::uint64_t budget = kPlenty) {
    // Loads at the fixture's fixed instant kWalkNow and fails the test on any error.
    return ORLITH_ASSERT_OK(load_subgraph_with(conn_, b, kWalkNow, budget));
  }
  // Expects the load to fail and returns its error for comparison.
  DbError refusal(const TraversalBuilder& b, std::uint64_t budget = kPlenty) {
    auto r = load_subgraph_with(conn_, b, kWalkNow, budget);
    EXPECT_FALSE(r);
    // On an unexpected success EXPECT_FALSE has already failed the test; bulk_cancelled() is
    // returned only so the function still yields an error.
    return r ? DbError::bulk_cancelled() : r.error();
  }
  static std::vector<std::string> nodes(const Subgraph& g) {
    std::vector<std::string> out;
    // Identifiers in the order the subgraph's node map iterates them.
    for (const auto& [id, _] : g.nodes()) out.push_back(id);
    return out;
  }
  // "s>t:TYPE" per edge, in adjacency order.
  static std::vector<std::string> edges(const Subgraph& g) {
    std::vector<std::string> out;
    for (const auto& [source, list] : g.out_adjacency()) {
      // other and edge_type are handles into the graph's strings, so each is turned back into text
      // with g.text.
      for (const auto& e : list) out.push_back(source + ">" + g.text(e.other) + ":" + g.text(e.edge_type));
    }
    return out;
  }
};

using Names = std::vector<std::string>;

// With zero hops the walk holds only a, yet a>b and b are loaded; with one hop b>c comes in but
// c>d does not, and every endpoint ends up a node.
TEST_F(SubgraphLoad, LoadsOneLinkPastTheWalk) {
  add_concepts({"a", "b", "c", "d"});
  link("a", "b");
  link("b", "c");
  link("c", "d");
  const Subgraph zero = load(from("a", 0));
  EXPECT_EQ(nodes(zero), (Names{"a", "b"}));
  EXPECT_EQ(edges(zero), Names{"a>b:REL"});
  const Subgraph one = load(from("a", 1));
  EXPECT_EQ(nodes(one), (Names{"a", "b", "c"}));
  EXPECT_TRUE(one.is_closed());
}

TEST_F(SubgraphLoad, StartWithoutEdges) {
  add_concepts({"a", "r"});
  // The retired start below gives an empty graph, as does a start that does not exist.
  retire("r", stamp(2));
  EXPECT_EQ(nodes(load(from("a", 3))), Names{"a"});
  EXPECT_EQ(nodes(load(from("r", 3))), Names{});
  EXPECT_EQ(nodes(load(from("nobody", 3))), Names{});
}

TEST_F(SubgraphLoad, EdgeTypesFilterBothTheWalkAndTheResult) {
  add_concepts({"a", "b", "c", "d", "e"});
  link("a", "b", 1.0, "X");
  link("a", "c", 1.0, "Y");
  link("b", "d", 1.0, "X");
  link("b", "e", 1.0, "Y");
  // The walk follows only X edges, and b's Y edge to e is also left out even though b was reached.
  const Subgraph g = load(from("a", 1).edge_types({"X"}));
  EXPECT_EQ(nodes(g), (Names{"a", "b", "d"}));
  EXPECT_EQ(edges(g), (Names{"a>b:X", "b>d:X"}));
  // Adjacency lists come by target, then type.
  link("a", "b", 2.0, "W");
  // a>b:W sorts before a>b:X (same target, type W before X), and both come before a>c:Y.
  EXPECT_EQ(edges(load(from("a", 0))), (Names{"a>b:W", "a>b:X", "a>c:Y"}));
}

// The fork b1 sees main's a>b from before stamp 5 and its own a>c, not main's later a>d; read at
// stamp 6, b1 still includes its own edge recorded at that instant.
TEST_F(SubgraphLoad, EdgesAreThoseOfTheLineageAndInstantRead) {
  add_concepts({"a", "b", "c", "d"});
  link("a", "b");
  fork("b1", "main", stamp(5));
  link({.source = "a", .target = "c", .recorded_at = stamp(6), .branch = "b1"});
  link({.source = "a", .target = "d", .recorded_at = stamp(7)});
  struct Case {
    const char* name;
    TraversalBuilder builder;
    Names edges;
  };
  for (const auto& c : {Case{"main now", from("a", 0), {"a>b:REL", "a>d:REL"}},
                        Case{"b1 now", from("a", 0).branch("b1"), {"a>b:REL", "a>c:REL"}},
                        Case{"main before d", from("a", 0).as_of_recorded(stamp(6)), {"a>b:REL"}},
                        Case{"b1 at its own edge", from("a", 0).branch("b1").as_of_recorded(stamp(6)),
                             {"a>b:REL", "a>c:REL"}}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(edges(load(c.builder)), c.edges);
  }
}

// d is reached at depth 1 from a and at depth 2 through b; its edge d>e must appear once, giving 4
// edges.
TEST_F(SubgraphLoad, NodeReachedAtSeveralDepthsLoadsItsEdgesOnce) {
  add_concepts({"a", "b", "d", "e"});
  link("a", "b");
  link("b", "d");
  link("a", "d");
  link("d", "e");
  const Subgraph g = load(from("a", 3));
  EXPECT_EQ(g.edge_count(), 4u);
  EXPECT_EQ(g.out_edges("d").size(), 1u);
}

TEST_F(SubgraphLoad, ContentOnlyWhenAsked) {
  add({.id = "a", .content = "alpha"});
  add({.id = "b", .content = ""});
  link("a", "b");
  const Subgraph plain = load(from("a", 1));
  // Without content(true) content is nullopt; with it an empty content comes back as an empty
  // string, not as absent.
  EXPECT_FALSE(plain.node("a")->content);
  const Subgraph full = load(from("a", 1).content(true));
  EXPECT_EQ(full.node("a")->content, "alpha");
  EXPECT_EQ(full.node("b")->content, "");
  EXPECT_EQ(full.node("b")->valid_to, testing::kOpenEnd);
}

TEST_F(SubgraphLoad, BudgetIsSpentAsTheLoadGoes) {
  add_concepts({"a", "b"});
  link("a", "b");
  // a, b, REL and the two 27-byte bounds are new: 2 * 59 + 5 * 28 + 48.
  constexpr std::uint64_t kEdge = 306;
  // With a budget of 0 the first edge's 306 bytes already overflow, and the refusal reports that
  // charge against the budget.
  EXPECT_EQ(refusal(from("a", 1), 0), DbError::subgraph_too_large(kEdge, 0));

  // The total is the edge charge plus one node charge each for a and b, whose nodes are valid from
  // kWalkEpoch.
  const std::uint64_t total = load(from("a", 1)).estimated_bytes();
  EXPECT_EQ(total, kEdge + 2 * Subgraph::node_bytes("a", {"t", std::nullopt, std::nullopt, testing::kWalkEpoch,
                                                          testing::kOpenEnd}));
  // A budget equal to the total is accepted; one byte less is refused, with the full total
  // reported as needed.
  EXPECT_EQ(load(from("a", 1), total).node_count(), 2u);
  EXPECT_EQ(refusal(from("a", 1), total - 1), DbError::subgraph_too_large(total, total - 1));
}

// The edge to the retired r is loaded and charged, but r is never hydrated, so the edge is pruned
// afterwards.
TEST_F(SubgraphLoad, RetiredTargetIsChargedThenPruned) {
  add_concepts({"a", "b", "r"});
  link("a", "b");
  link("a", "r");
  retire("r", stamp(2));
  const Subgraph g = load(from("a", 1));
  EXPECT_EQ(nodes(g), (Names{"a", "b"}));
  EXPECT_EQ(edges(g), Names{"a>b:REL"});
  EXPECT_TRUE(g.is_closed());
  // Pruning gave nothing back to the budget: what is left does not fit a budget of
  // its own size.
  EXPECT_EQ(refusal(from("a", 1), g.estimated_bytes()).kind(), error::Kind::SubgraphTooLarge);
}

TEST_F(SubgraphLoad, RefusalsBeforeAndDuringTheLoad) {
  add_concepts({"a", "b"});
  link("a", "b");
  mark_log_gap();
  // The lineage is resolved before the recorded instant is tested.
  EXPECT_EQ(refusal(from("a", 1).branch("nope").as_of_recorded(stamp(0))), DbError::unknown_branch("nope"));
  EXPECT_EQ(refusal(from("a", 1).as_of_recorded(stamp(0))), DbError::recorded_instant_unreachable(stamp(0)));

  // A logged weight the table would refuse, read back at a recorded instant.
  const std::array<sqlite::Value, 1> params{stamp(9)};
  // Writes a logged link version straight into the transaction log, with a weight below zero, at
  // stamp 9.
  ORLITH_ASSERT_OK(conn_.execute(
      "INSERT INTO transaction_log (table_name, entity_id, operation, payload, recorded_at) VALUES ('links', "
      "'a|b|REL|2020-01-01T00:00:00.000000Z', 'I', json_object('v', 1, 'source_id', 'a', 'target_id', 'b', "
      "'edge_type', 'REL', 'valid_from', '2020-01-01T00:00:00.000000Z', 'valid_to', "
      "'9999-12-31T23:59:59.999999Z', 'weight', -0.5), ?1)",
      params));
  // Reading at stamp 9 picks up that version and refuses it, naming both endpoints and the weight;
  // kAnyWeight lets it reach the loader.
  EXPECT_EQ(refusal(from("a", 1).as_of_recorded(stamp(9))), DbError::negative_edge_weight("a", "b", -0.5));
  // With a minimum weight the walk's filter keeps it out instead.
  EXPECT_EQ(nodes(load(TraversalBuilder("a", 1, 0.0).as_of_recorded(stamp(9)))), Names{"a"});
}

TEST_F(SubgraphLoad, AForkReadsALinkRewrittenAfterItsInstantFromTheLog) {
  add_concepts({"a", "b"});
  link({.source = "a", .target = "b", .recorded_at = stamp(1)});
  fork("b1", "main", stamp(5));
  // main rewrites a>b at stamp 8, after the fork at 5, so the fork keeps reading the weight 1.0
  // version and main reads 0.5.
  link({.source = "a", .target = "b", .weight = 0.5, .recorded_at = stamp(8)});
  const auto on_fork = from("a", 1).branch("b1");
  EXPECT_EQ(load(on_fork).out_edges("a")[0].weight, 1.0);
  EXPECT_EQ(load(from("a", 1)).out_edges("a")[0].weight, 0.5);

  // Logged versions the table would refuse, newer than the first and within the fork.
  const auto log_weight = [&](const char* weight, int second) {
    const std::array<sqlite::Value, 1> params{stamp(second)};
    ORLITH_ASSERT_OK(conn_.execute(
        fmt::format("INSERT INTO transaction_log (table_name, entity_id, operation, payload, recorded_at) VALUES "
                    "('links', 'a|b|REL|2020-01-01T00:00:00.000000Z', 'I', json_object('v', 1, 'source_id', 'a', "
                    "'target_id', 'b', 'edge_type', 'REL', 'valid_from', '2020-01-01T00:00:00.000000Z', 'valid_to', "
                    "'9999-12-31T23:59:59.999999Z', 'weight', {}), ?1)",
                    weight),
        params));
  };
  log_weight("-0.5", 2);
  EXPECT_EQ(refusal(on_fork), DbError::negative_edge_weight("a", "b", -0.5));
  // Text in place of a number at stamp 3, now the newest version inside the fork, fails at the
  // typed read of the weight column.
  log_weight("'heavy'", 3);
  // The message the single statement's typed read gave.
  EXPECT_EQ(refusal(on_fork).message(), "engine: column 2 (weight) holds text, expected real");
}

// Loaded on f in June 2024, each start must yield exactly one edge carrying f's version;
// Dijkstra's distance then equals that edge's weight.
TEST_F(SubgraphLoad, AForkKeepsOnlyItsOwnVersionOfAnInheritedEdge) {
  // main's a>b and c>d are inherited by f, which then writes its own version of each
  // key and start: a>b with a new weight, c>d retired at a later end.
  const std::string from_2024 = "2024-01-01T00:00:00.000000Z";
  const std::string september = "2024-09-01T00:00:00.000000Z";
  add_concepts({"a", "b", "c", "d"});
  for (const auto& [source, target] : {std::pair{"a", "b"}, std::pair{"c", "d"}}) {
    link({.source = source, .target = target, .edge_type = "R", .weight = 2.0, .valid_from = from_2024,
          .recorded_at = stamp(1)});
  }
  fork("f", "main", stamp(2));
  link({.source = "a", .target = "b", .edge_type = "R", .weight = 5.0, .valid_from = from_2024,
        .recorded_at = stamp(3), .branch = "f"});
  link({.source = "c", .target = "d", .edge_type = "R", .weight = 2.0, .valid_from = from_2024,
        .valid_to = september, .recorded_at = stamp(4), .branch = "f"});
  struct Case {
    const char* start;
    const char* target;
    double weight;
    std::string valid_to;
  };
  for (const auto& c : {Case{"a", "b", 5.0, testing::kOpenEnd}, Case{"c", "d", 2.0, september}}) {
    SCOPED_TRACE(c.start);
    const Subgraph g = load(from(c.start, 1).branch("f").as_of_valid("2024-06-01T00:00:00.000000Z"));
    ASSERT_EQ(g.edge_count(), 1u);
    const EdgeRef& e = g.out_edges(c.start)[0];
    EXPECT_EQ((std::tuple{g.text(e.other), e.weight, g.text(e.valid_to)}),
              (std::tuple{std::string(c.target), c.weight, c.valid_to}));
    EXPECT_EQ(algorithms::dijkstra(g, c.start).at(c.target), c.weight);
  }
}

TEST_F(SubgraphLoad, ManyNodesHydrateInChunks) {
  add_concepts({"hub"});
  // All 400 nodes and edges are written in one transaction and then loaded together; each must be
  // hydrated for the graph to be closed.
  auto tx = ORLITH_ASSERT_OK(sqlite::ImmediateTransaction::begin(conn_));
  for (int i = 0; i < 400; ++i) {
    const std::string id = fmt::format("n{:03}", i);
    add({.id = id});
    link({.source = "hub", .target = id});
  }
  ORLITH_ASSERT_OK(tx.commit());
  const Subgraph g = load(from("hub", 0));
  EXPECT_EQ(g.node_count(), 401u);
  EXPECT_EQ(g.edge_count(), 400u);
  EXPECT_TRUE(g.is_closed());
}

}  // namespace
}  // namespace orlith::graph::subgraph
