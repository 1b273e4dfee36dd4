// The subgraph store: byte charges, adjacency in both directions, the queries on edge
// cases (no edges, self-loops, unknown identifiers), and pruning of what a load could
// not hydrate.
#include "graph/subgraph.h"

#include <gtest/gtest.h>

#include <cmath>

#include "graph/small_graph.h"

namespace orlith::graph::subgraph {
namespace {

using testing::kGraphFrom;
using ::orlith::testing::kOpenEnd;
using testing::node_data;

bool is_negative_zero(double x) { return x == 0.0 && std::signbit(x); }

TEST(Subgraph, EmptyAnswersZeroesAndIsClosed) {
  Subgraph graph;
  EXPECT_EQ(graph.edge_count(), 0u);
  EXPECT_TRUE(is_negative_zero(graph.total_weight()));
  EXPECT_EQ(graph.estimated_bytes(), 0u);
  EXPECT_TRUE(graph.is_closed());
  EXPECT_EQ(graph.node_count(), 0u);
  // Unknown identifiers.
  EXPECT_EQ(graph.node("a"), nullptr);
  EXPECT_FALSE(graph.contains_node("a"));
  EXPECT_EQ(graph.degree("a"), 0u);
  EXPECT_TRUE(is_negative_zero(graph.weighted_degree("a")));
  EXPECT_TRUE(graph.out_edges("a").empty());
  EXPECT_TRUE(graph.in_edges("a").empty());
}

TEST(Subgraph, AddEdgeChargesNewStringsAndBothEntries) {
  Subgraph graph;
  // Lengths 1, 1, 4, 27, 27: 2 * 60 + 5 * 28 + 48.
  EXPECT_EQ(graph.add_edge("a", "b", "LIKE", 1.5, kGraphFrom, kOpenEnd), 308u);
  // Every string known: only the two entries. The same edge is stored again.
  EXPECT_EQ(graph.add_edge("a", "b", "LIKE", 1.5, kGraphFrom, kOpenEnd), 48u);
  // Only the new target is charged.
  EXPECT_EQ(graph.add_edge("b", "cc", "LIKE", 2.0, kGraphFrom, kOpenEnd), 2 * 2 + 28 + 48u);

  ASSERT_EQ(graph.out_edges("a").size(), 2u);
  ASSERT_EQ(graph.in_edges("b").size(), 2u);
  const EdgeRef out = graph.out_edges("a")[0];
  const EdgeRef in = graph.in_edges("b")[0];
  EXPECT_EQ(graph.text(out.other), "b");
  EXPECT_EQ(graph.text(in.other), "a");
  for (const EdgeRef& ref : {out, in}) {
    EXPECT_EQ(ref.weight, 1.5);
    EXPECT_EQ(graph.text(ref.edge_type), "LIKE");
    EXPECT_EQ(graph.text(ref.valid_from), kGraphFrom);
    EXPECT_EQ(graph.text(ref.valid_to), kOpenEnd);
  }
  EXPECT_EQ(graph.edge_count(), 3u);
  EXPECT_EQ(graph.total_weight(), 5.0);
  EXPECT_EQ(graph.degree("b"), 3u);
  EXPECT_EQ(graph.weighted_degree("b"), 5.0);
  // Adjacency comes out in key order whatever the insertion order.
  std::vector<std::string> keys;
  for (const auto& entry : graph.in_adjacency()) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "cc"}));
}

TEST(Subgraph, SelfLoopCountsTwiceInDegreesOnceInEdges) {
  Subgraph graph;
  graph.add_edge("a", "a", "SELF", 2.5, kGraphFrom, kOpenEnd);
  EXPECT_EQ(graph.degree("a"), 2u);
  EXPECT_EQ(graph.weighted_degree("a"), 5.0);
  EXPECT_EQ(graph.edge_count(), 1u);
  EXPECT_EQ(graph.total_weight(), 2.5);
}

TEST(Subgraph, NodeBytesCountsPresentTextsPlusOverhead) {
  struct Case {
    std::string id;
    NodeData node;
    std::uint64_t bytes;
  } cases[] = {
      {"ab", node_data("x"), 2 + 1 + 54 + 120},
      // An empty content is present and charges nothing beyond its length.
      {"ab", NodeData{"x", "", std::nullopt, kGraphFrom, kOpenEnd}, 177},
      {"ab", NodeData{"x", "four", "model", kGraphFrom, kOpenEnd}, 177 + 4 + 5},
      {"", NodeData{"", std::nullopt, std::nullopt, "", ""}, 120},
  };
  for (const Case& c : cases) EXPECT_EQ(Subgraph::node_bytes(c.id, c.node), c.bytes) << c.id;
}

TEST(Subgraph, InsertNodeReplacesAnEarlierEntry) {
  Subgraph graph;
  graph.insert_node("a", node_data("first"));
  graph.insert_node("a", NodeData{"second", "body", "m", kGraphFrom, kOpenEnd});
  ASSERT_NE(graph.node("a"), nullptr);
  EXPECT_EQ(*graph.node("a"), (NodeData{"second", "body", "m", kGraphFrom, kOpenEnd}));
  EXPECT_EQ(graph.node_count(), 1u);
  // Equality sees an absent optional as different from an empty one.
  EXPECT_NE(node_data("x"), (NodeData{"x", "", std::nullopt, kGraphFrom, kOpenEnd}));
}

// Nodes a and b; x and y are endpoints that a load could not hydrate.
TEST(Subgraph, DropDanglingAdjacencyKeepsOnlyEdgesBetweenNodes) {
  Subgraph graph;
  std::uint64_t running = 0;
  running += graph.add_edge("a", "x", "T", 1, kGraphFrom, kOpenEnd);
  running += graph.add_edge("a", "b", "T", 2, kGraphFrom, kOpenEnd);
  running += graph.add_edge("x", "a", "T", 3, kGraphFrom, kOpenEnd);
  running += graph.add_edge("a", "b", "U", 4, kGraphFrom, kOpenEnd);
  running += graph.add_edge("y", "b", "T", 5, kGraphFrom, kOpenEnd);
  running += graph.add_edge("b", "a", "T", 6, kGraphFrom, kOpenEnd);
  for (const char* id : {"a", "b"}) {
    graph.insert_node(id, node_data());
    running += Subgraph::node_bytes(id, node_data());
  }
  EXPECT_FALSE(graph.is_closed());
  // Before pruning the estimate is what a loader summed from the charges.
  EXPECT_EQ(graph.estimated_bytes(), running);
  const std::size_t strings = graph.interner().size();

  graph.drop_dangling_adjacency();

  EXPECT_TRUE(graph.is_closed());
  auto weights = [](std::span<const EdgeRef> edges) {
    std::vector<double> w;
    for (const EdgeRef& e : edges) w.push_back(e.weight);
    return w;
  };
  // The order of what remains is kept.
  EXPECT_EQ(weights(graph.out_edges("a")), (std::vector<double>{2, 4}));
  EXPECT_EQ(weights(graph.out_edges("b")), (std::vector<double>{6}));
  EXPECT_EQ(weights(graph.in_edges("a")), (std::vector<double>{6}));
  EXPECT_EQ(weights(graph.in_edges("b")), (std::vector<double>{2, 4}));
  EXPECT_EQ(graph.out_adjacency().size(), 2u);
  EXPECT_EQ(graph.in_adjacency().size(), 2u);
  EXPECT_EQ(graph.edge_count(), 3u);
  // Only the entries' part of the estimate falls: 3 of 6 edges gone, two entries each.
  EXPECT_EQ(graph.estimated_bytes(), running - 3 * 48);
  EXPECT_EQ(graph.interner().size(), strings);
}

TEST(Subgraph, DropDanglingAdjacencyRemovesListsLeftEmpty) {
  Subgraph graph;
  graph.add_edge("a", "gone", "T", 1, kGraphFrom, kOpenEnd);
  graph.insert_node("a", node_data());
  graph.drop_dangling_adjacency();
  EXPECT_TRUE(graph.out_adjacency().empty());
  EXPECT_TRUE(graph.in_adjacency().empty());
  EXPECT_TRUE(graph.is_closed());
  EXPECT_EQ(graph.degree("a"), 0u);
}

}  // namespace
}  // namespace orlith::graph::subgraph
