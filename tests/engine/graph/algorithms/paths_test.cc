// Dijkstra and A* on small hand-built subgraphs: distances, tie-breaking between equal
// paths, heuristics that steer or mislead, and a cross-check of the two on random graphs.
#include "graph/algorithms/paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "graph/small_graph.h"

namespace orlith::graph::algorithms {
namespace {

using subgraph::NodeData;
using subgraph::Subgraph;

using Edge = testing::GraphEdge;
using namespace ::orlith::testing;

const Heuristic kZero = [](std::string_view, std::string_view) { return 0.0; };

TEST(OrdF64, FollowsTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> ascending{-nan, -inf, -1.0, -std::numeric_limits<double>::denorm_min(), -0.0, 0.0,
                                      std::numeric_limits<double>::denorm_min(), 1.0, inf, nan};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(OrdF64{ascending[i]}, OrdF64{ascending[i + 1]}) << i;
  }
  EXPECT_EQ(OrdF64{nan}, OrdF64{nan});
}

// a -> b -> c -> d with a costlier shortcut a -> c, a zero-weight b -> f, and e pointing
// into a but reached from nowhere.
Subgraph fixture() {
  return graph_of({"a", "b", "c", "d", "e", "f"}, {{"a", "b", 1}, {"a", "c", 4}, {"b", "c", 2}, {"c", "d", 1},
                                                    {"e", "a", 1}, {"b", "f", 0}});
}

TEST(Dijkstra, DistancesOfReachableNodesOnly) {
  const Subgraph graph = fixture();
  using Distances = std::map<std::string, double, std::less<>>;
  struct Case {
    std::string start;
    Distances expected;
  } cases[] = {
      {"a", {{"a", 0}, {"b", 1}, {"c", 3}, {"d", 4}, {"f", 1}}},  // f over a zero-weight edge
      {"e", {{"a", 1}, {"b", 2}, {"c", 4}, {"d", 5}, {"e", 0}, {"f", 2}}},
      {"d", {{"d", 0}}},  // no out-edges
      {"zz", {}},         // not a node
  };
  for (const Case& c : cases) EXPECT_EQ(dijkstra(graph, c.start), c.expected) << c.start;
  EXPECT_TRUE(dijkstra(Subgraph{}, "a").empty());
}

TEST(Dijkstra, PassesOverEntriesNamingNoNode) {
  // Never pruned: the edge to "ghost" must not be followed into the distance array.
  const Subgraph graph = graph_of({"a", "b"}, {{"a", "ghost", 1}, {"a", "b", 2}});
  EXPECT_EQ(dijkstra(graph, "a"), (std::map<std::string, double, std::less<>>{{"a", 0}, {"b", 2}}));
}

TEST(AStar, AnswersOnTheEdges) {
  const Subgraph graph = graph_of({"a", "b", "c", "lone"}, {{"a", "b", 3}, {"a", "b", 2}, {"b", "c", 1}});
  struct Case {
    std::string start;
    std::string goal;
    std::optional<double> cost;
    std::vector<std::string> path;
  } cases[] = {
      {"a", "b", 2.0, {"a", "b"}},  // the cheaper of two parallel edges
      {"a", "c", 3.0, {"a", "b", "c"}},
      {"b", "b", 0.0, {"b"}},
      {"c", "a", std::nullopt, {}},  // against the edges' direction
      {"a", "lone", std::nullopt, {}},
      {"a", "zz", std::nullopt, {}},
      {"zz", "a", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    const auto found = astar(graph, c.start, c.goal, kZero);
    ASSERT_EQ(found.has_value(), c.cost.has_value()) << c.start << " -> " << c.goal;
    if (!found) continue;
    EXPECT_EQ(found->cost, *c.cost) << c.start << " -> " << c.goal;
    EXPECT_EQ(found->path, c.path) << c.start << " -> " << c.goal;
  }
}

TEST(AStar, KeepsTheFirstRecordedOfEqualCostPredecessors) {
  // c is settled first (cost 1) and records itself as d's predecessor at cost 3; b,
  // settled later, also reaches d at 3 and must not replace it.
  const Subgraph graph = graph_of({"a", "b", "c", "d"}, {{"a", "c", 1}, {"c", "d", 2}, {"a", "b", 2}, {"b", "d", 1}});
  const Heuristic constant = [](std::string_view, std::string_view) { return 7.0; };
  for (const Heuristic* h : {&kZero, &constant}) {
    const auto found = astar(graph, "a", "d", *h);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->cost, 3.0);
    EXPECT_EQ(found->path, (std::vector<std::string>{"a", "c", "d"}));
  }
}

TEST(AStar, AnOverestimatingHeuristicCanReturnACostlierPath) {
  const Subgraph graph = graph_of({"a", "b", "g"}, {{"a", "b", 1}, {"b", "g", 1}, {"a", "g", 3}});
  const Heuristic steer_away = [](std::string_view node, std::string_view) { return node == "b" ? 10.0 : 0.0; };
  const auto found = astar(graph, "a", "g", steer_away);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->cost, 3.0);
  EXPECT_EQ(found->path, (std::vector<std::string>{"a", "g"}));
}

TEST(AStar, EvaluatesTheHeuristicForStartPopsAndImprovements) {
  const Subgraph graph = graph_of({"a", "b", "c"}, {{"a", "b", 1}, {"b", "c", 1}});
  std::vector<std::string> asked;
  const Heuristic counting = [&](std::string_view node, std::string_view goal) {
    EXPECT_EQ(goal, "c");
    asked.emplace_back(node);
    return 0.0;
  };
  ASSERT_TRUE(astar(graph, "a", "c", counting));
  // start; pop a; improve b; pop b; improve c; the goal's pop asks nothing.
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "a", "b", "b", "c"}));
}

TEST(AStar, AgreesWithDijkstraOnRandomGraphs) {
  std::mt19937 random(20261213);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i) ids.push_back("n" + std::to_string(i));
    std::vector<Edge> edges;
    std::uniform_int_distribution<int> pick(0, 11);
    std::uniform_int_distribution<int> weight(0, 5);
    for (int e = 0; e < 30; ++e) edges.push_back({ids[pick(random)], ids[pick(random)], double(weight(random))});
    const Subgraph graph = graph_of(ids, edges);
    const auto distances = dijkstra(graph, "n0");
    for (const std::string& goal : ids) {
      const auto found = astar(graph, "n0", goal, kZero);
      auto known = distances.find(goal);
      ASSERT_EQ(found.has_value(), known != distances.end()) << round << " " << goal;
      if (!found) continue;
      EXPECT_EQ(found->cost, known->second) << round << " " << goal;
      // The path exists edge by edge and costs what was answered.
      ASSERT_EQ(found->path.front(), "n0");
      ASSERT_EQ(found->path.back(), goal);
      double cost = 0;
      for (std::size_t i = 0; i + 1 < found->path.size(); ++i) {
        double cheapest = std::numeric_limits<double>::infinity();
        for (const subgraph::EdgeRef& edge : graph.out_edges(found->path[i])) {
          if (graph.text(edge.other) == found->path[i + 1]) cheapest = std::min(cheapest, edge.weight);
        }
        cost += cheapest;
      }
      EXPECT_EQ(cost, found->cost) << round << " " << goal;
    }
  }
}

}  // namespace
}  // namespace orlith::graph::algorithms
