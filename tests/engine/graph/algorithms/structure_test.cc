// k-core, strongly connected components, Louvain and modularity on small hand-built
// subgraphs, with the components cross-checked against mutual reachability.
#include "graph/algorithms/structure.h"

#include <gtest/gtest.h>

#include <random>

#include "graph/small_graph.h"

namespace orlith::graph::algorithms {
namespace {

using subgraph::NodeData;
using subgraph::Subgraph;

using Edge = testing::GraphEdge;
using namespace ::orlith::testing;

// Two disjoint directed triangles; the one holding the smallest identifier is listed last.
Subgraph two_triangles(double weight = 1.0) {
  // The default weight of 1 makes each triangle a strong community. A weight of 0 leaves Louvain
  // nothing to merge on.
  return graph_of({"x", "y", "z", "a", "b", "c"}, {{"x", "y", weight},
                                                    {"y", "z", weight},
                                                    {"z", "x", weight},
                                                    {"a", "b", weight},
                                                    {"b", "c", weight},
                                                    {"c", "a", weight}});
}

using Ids = std::set<std::string, std::less<>>;

TEST(KCore, PeelsNodesBelowKUntilNoneRemain) {
  const Subgraph triangle = graph_of({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"c", "a"}});
  const Subgraph open_triangle = graph_of({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}});
  // Each node touches three edges here but has only one neighbour. This tells apart counting edges
  // and counting neighbours.
  const Subgraph parallel = graph_of({"a", "b"}, {{"a", "b"}, {"a", "b"}, {"b", "a"}});
  // b has no edges, and a keeps the k=2 case below with only its loop. The self-loop therefore
  // adds two to a's degree.
  const Subgraph loop = graph_of({"a", "b"}, {{"a", "a"}});
  // A four-clique with a tail d - e - f: peeling f drops e below 3, then nothing else.
  const Subgraph clique_with_tail =
      graph_of({"a", "b", "c", "d", "e", "f"},
               {{"a", "b"}, {"a", "c"}, {"a", "d"}, {"b", "c"}, {"b", "d"}, {"c", "d"}, {"d", "e"}, {"e", "f"}, {"e", "a"}});
  struct Case {
    const char* name;
    // A reference suffices because each case names one of the graphs declared above, and those
    // outlive the loop.
    const Subgraph& graph;
    std::uint64_t k;
    Ids core;
  } cases[] = {
      {"triangle k=2", triangle, 2, {"a", "b", "c"}},
      {"triangle k=3", triangle, 3, {}},
      {"triangle k=0", triangle, 0, {"a", "b", "c"}},
      {"one edge short", open_triangle, 2, {}},  // c goes, then b, then a
      {"parallel k=3", parallel, 3, {"a", "b"}},  // edges, not neighbours, count
      {"parallel k=4", parallel, 4, {}},
      {"self-loop k=2", loop, 2, {"a"}},
      {"clique k=3", clique_with_tail, 3, {"a", "b", "c", "d"}},
      {"clique k=4", clique_with_tail, 4, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(k_core(c.graph, c.k), c.core) << c.name;
  // An empty graph has an empty core even at k=0.
  EXPECT_TRUE(k_core(Subgraph{}, 0).empty());
}

using Components = std::vector<std::vector<std::string>>;

// Components come out sorted internally and ordered by their smallest member. In the no-edges
// case, input order c, a, b yields a, b, c.
TEST(Scc, ComponentsAreSortedWithinAndAcross) {
  struct Case {
    const char* name;
    Subgraph graph;
    Components components;
  } cases[] = {
      {"pair and tail", graph_of({"a", "b", "c"}, {{"a", "b"}, {"b", "a"}, {"b", "c"}}), {{"a", "b"}, {"c"}}},
      {"no edges", graph_of({"c", "a", "b"}, {}), {{"a"}, {"b"}, {"c"}}},
      {"tail into pair", graph_of({"a", "b", "c"}, {{"a", "c"}, {"c", "b"}, {"b", "c"}}), {{"a"}, {"b", "c"}}},
      {"two triangles", two_triangles(), {{"a", "b", "c"}, {"x", "y", "z"}}},
      {"empty", Subgraph{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(scc(c.graph), c.components) << c.name;
}

// Builds the expected components from a brute-force reachability matrix. Nodes i and j share a
// component exactly when each reaches the other.
TEST(Scc, MatchesMutualReachabilityOnRandomGraphs) {
  std::mt19937 random(7);
  constexpr int n = 10;
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> ids;
    // Single-letter ids from a in order make index order and identifier order the same, which the
    // expected ordering relies on.
    for (int i = 0; i < n; ++i) ids.push_back(std::string(1, char('a' + i)));
    bool reach[n][n] = {};
    std::vector<Edge> edges;
    std::uniform_int_distribution<int> pick(0, n - 1);
    for (int e = 0; e < 14; ++e) {
      const int s = pick(random), t = pick(random);
      edges.push_back({ids[s], ids[t]});
      reach[s][t] = true;
    }
    // Each node reaches itself, so a node on no cycle still forms its own one-member component.
    for (int i = 0; i < n; ++i) reach[i][i] = true;
    // The intermediate node must be the outermost loop for this closure to find paths through any
    // number of steps.
    for (int via = 0; via < n; ++via) {
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) reach[i][j] = reach[i][j] || (reach[i][via] && reach[via][j]);
      }
    }
    Components expected;
    std::vector<bool> placed(n, false);
    for (int i = 0; i < n; ++i) {
      // A placed node joined an earlier component. Any j below i that mutually reaches i would
      // already have placed i.
      if (placed[i]) continue;
      auto& component = expected.emplace_back();
      // Scanning i upward and j from i gives each component in ascending order and starts
      // components at their smallest member. This matches the order scc returns.
      for (int j = i; j < n; ++j) {
        if (reach[i][j] && reach[j][i]) {
          placed[j] = true;
          component.push_back(ids[j]);
        }
      }
    }
    EXPECT_EQ(scc(graph_of(ids, edges)), expected) << round;
  }
}

TEST(Scc, ALongChainDoesNotExhaustTheStack) {
  std::vector<std::string> ids;
  std::vector<Edge> edges;
  constexpr int n = 100000;
  for (int i = 0; i < n; ++i) ids.push_back(std::to_string(i));
  for (int i = 0; i + 1 < n; ++i) edges.push_back({ids[i], ids[i + 1]});
  // The back edge closes the chain into one cycle, so all 100000 nodes form a single component. A
  // depth-first search that recursed per node would go that deep.
  edges.push_back({ids[n - 1], ids[0]});
  const Components components = scc(graph_of(ids, edges));
  ASSERT_EQ(components.size(), 1u);
  EXPECT_EQ(components[0].size(), std::size_t(n));
}

TEST(Louvain, SplitsDisjointTrianglesNumberingByFirstIdentifier) {
  const Communities found = louvain(two_triangles());
  // The a-b-c triangle is numbered 0 even though it is listed last, because numbering follows the
  // smallest identifier.
  EXPECT_EQ(found, (Communities{{"a", 0}, {"b", 0}, {"c", 0}, {"x", 1}, {"y", 1}, {"z", 1}}));
  // The total weight m is 6. Each triangle has internal weight 3 and degree sum 6, giving 3/6 -
  // (6/12)^2 = 0.25 per triangle, 0.5 in all.
  EXPECT_DOUBLE_EQ(modularity(two_triangles(), found), 0.5);
}

TEST(Louvain, WithoutWeightEveryNodeIsItsOwnCommunity) {
  EXPECT_EQ(louvain(two_triangles(0.0)),
            (Communities{{"a", 0}, {"b", 1}, {"c", 2}, {"x", 3}, {"y", 4}, {"z", 5}}));
  // Without edges each node stays alone. Numbers follow sorted identifiers, not input order b, a.
  EXPECT_EQ(louvain(graph_of({"b", "a"}, {})), (Communities{{"a", 0}, {"b", 1}}));
  EXPECT_TRUE(louvain(Subgraph{}).empty());
}

TEST(Louvain, JoinsAWeaklyTiedPairToTheHeavierSide) {
  // a-b and c-d heavy, b-c light: the bridge must not merge the two pairs.
  const Subgraph graph = graph_of({"a", "b", "c", "d"}, {{"a", "b", 5}, {"c", "d", 5}, {"b", "c", 0.1}});
  // Moving b to c's side would gain only the 0.1 bridge while losing the weight-5 tie, so each
  // heavy pair stays together.
  EXPECT_EQ(louvain(graph), (Communities{{"a", 0}, {"b", 0}, {"c", 1}, {"d", 1}}));
}

TEST(Modularity, ScoresAssignmentsOfTwoTriangles) {
  const Subgraph graph = two_triangles();
  struct Case {
    const char* name;
    Communities communities;
    double q;
  } cases[] = {
      {"each its own triangle", {{"a", 0}, {"b", 0}, {"c", 0}, {"x", 1}, {"y", 1}, {"z", 1}}, 0.5},
      // Numbers at or past the node count are ranked by sorting, not by a table.
      {"large numbers", {{"a", 1ull << 63}, {"b", 1ull << 63}, {"c", 1ull << 63}, {"x", 6}, {"y", 6}, {"z", 6}}, 0.5},
      {"all together", {{"a", 7}, {"b", 7}, {"c", 7}, {"x", 7}, {"y", 7}, {"z", 7}}, 0.0},
      // The unassigned triangle adds nothing to d or L, but its weight stays in m.
      {"one triangle unassigned", {{"a", 0}, {"b", 0}, {"c", 0}}, 0.25},
      {"outsiders ignored", {{"a", 0}, {"b", 0}, {"c", 0}, {"zz", 0}, {"x", 1}, {"y", 1}, {"z", 1}}, 0.5},
      {"nothing assigned", {}, 0.0},
      // Every node alone: no internal weight, six shares of (2 / 12)^2.
      {"singletons", {{"a", 0}, {"b", 1}, {"c", 2}, {"x", 3}, {"y", 4}, {"z", 5}}, -6.0 / 36.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(modularity(graph, c.communities), c.q) << c.name;
  // With no weight there is nothing to divide by, and modularity is defined as 0 rather than
  // failing.
  EXPECT_EQ(modularity(Subgraph{}, {{"a", 0}}), 0.0);
  EXPECT_EQ(modularity(two_triangles(0.0), {{"a", 0}, {"b", 0}}), 0.0);
}

TEST(Renumber, NumbersCommunitiesByFirstAppearance) {
  const std::vector<std::uint32_t> community{5, 2, 5, 7, 2};
  // The first value seen, 5, becomes 0. Then 2 becomes 1 and 7 becomes 2, and repeats reuse their
  // number.
  EXPECT_EQ(renumber(community), (std::vector<Community>{0, 1, 0, 2, 1}));
  EXPECT_TRUE(renumber({}).empty());
}

}  // namespace
}  // namespace orlith::graph::algorithms
