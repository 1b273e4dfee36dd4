// The dense view: positions follow identifier order, runs follow adjacency order, and
// endpoints that are no node translate to the no-node index.
#include "graph/dense.h"

#include <gtest/gtest.h>

#include "graph/subgraph.h"
#include "graph/small_graph.h"

namespace orlith::graph::dense {
namespace {

using subgraph::NodeData;
using subgraph::Subgraph;

using namespace ::orlith::testing;

TEST(Dense, EmptySubgraphHasOneOffsetPerDirection) {
  Subgraph graph;
  const Dense& dense = graph.dense();
  EXPECT_TRUE(dense.labels.empty());
  EXPECT_EQ(dense.out.offsets, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(dense.in.offsets, (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(dense.out.targets.empty());
  EXPECT_EQ(dense.total_weight(), 0.0);
}

TEST(Dense, RunsFollowLabelOrderAndLeaveUnlinkedNodesEmpty) {
  Subgraph graph;
  // Inserted out of order; b is linked to nothing and is never interned.
  graph.add_edge("c", "a", "T", 1, kGraphFrom, kOpenEnd);
  graph.add_edge("a", "c", "T", 2, kGraphFrom, kOpenEnd);
  add_nodes(graph, {"c", "b", "a"});
  const Dense& dense = graph.dense();
  EXPECT_EQ(dense.labels, (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(dense.out.offsets, (std::vector<std::uint32_t>{0, 1, 1, 2}));
  EXPECT_EQ(dense.out.targets, (std::vector<Target>{{2, 2.0}, {0, 1.0}}));
  EXPECT_EQ(dense.in.offsets, (std::vector<std::uint32_t>{0, 1, 1, 2}));
  EXPECT_EQ(dense.in.targets, (std::vector<Target>{{2, 1.0}, {0, 2.0}}));
  EXPECT_TRUE(dense.out.run(1).empty());
  EXPECT_EQ(dense.index_of("c"), 2u);
  EXPECT_EQ(dense.index_of("bb"), std::nullopt);
  EXPECT_EQ(dense.index_of(""), std::nullopt);
}

TEST(Dense, ParallelEdgesKeepListOrderAndSelfLoopsCountTwice) {
  Subgraph graph;
  graph.add_edge("a", "b", "T", 3, kGraphFrom, kOpenEnd);
  graph.add_edge("a", "b", "U", 2, kGraphFrom, kOpenEnd);
  graph.add_edge("b", "b", "T", 0.5, kGraphFrom, kOpenEnd);
  add_nodes(graph, {"a", "b"});
  const Dense& dense = graph.dense();
  EXPECT_EQ(dense.out.targets, (std::vector<Target>{{1, 3.0}, {1, 2.0}, {1, 0.5}}));
  EXPECT_EQ(dense.in.targets, (std::vector<Target>{{0, 3.0}, {0, 2.0}, {1, 0.5}}));
  EXPECT_EQ(dense.weighted_degrees(), (std::vector<double>{5.0, 6.0}));
  EXPECT_EQ(dense.total_weight(), 5.5);
  const std::vector<double> values{1.0, 2.0};
  const auto labelled = dense.label(std::span<const double>(values));
  EXPECT_EQ(labelled.at("a"), 1.0);
  EXPECT_EQ(labelled.at("b"), 2.0);
}

// A subgraph that was never pruned: keys that are no label are passed over and entries
// naming no node get the no-node index.
TEST(Dense, EndpointsThatAreNoNodeTranslateToNoNode) {
  Subgraph graph;
  graph.add_edge("a", "ghost", "T", 1, kGraphFrom, kOpenEnd);
  graph.add_edge("ghost", "a", "T", 2, kGraphFrom, kOpenEnd);
  graph.add_edge("zz", "a", "T", 3, kGraphFrom, kOpenEnd);
  add_nodes(graph, {"a"});
  const Dense& dense = graph.dense();
  EXPECT_EQ(dense.labels, (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(dense.out.targets, (std::vector<Target>{{kNoNode, 1.0}}));
  EXPECT_EQ(dense.in.targets, (std::vector<Target>{{kNoNode, 2.0}, {kNoNode, 3.0}}));
  EXPECT_EQ(dense.out.offsets, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(dense.in.offsets, (std::vector<std::uint32_t>{0, 2}));
}

}  // namespace
}  // namespace orlith::graph::dense
