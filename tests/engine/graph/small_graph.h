// In-memory subgraphs for the algorithm, dense-index and subgraph tests: nodes titled
// "t" and edges of type "T", every one valid from kGraphFrom to the open end.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "graph/subgraph.h"
#include "test_support.h"

namespace orlith::testing {

inline constexpr char kGraphFrom[] = "2024-01-01T00:00:00.000000Z";

struct GraphEdge {
  std::string source;
  std::string target;
  double weight = 1.0;
};

// A node titled `title`, without content or model.
graph::subgraph::NodeData node_data(std::string title = "t");
// The graph of `edges`, then of `nodes` (an edge's endpoints need not be nodes).
graph::subgraph::Subgraph graph_of(std::vector<std::string> nodes, std::vector<GraphEdge> edges);
// Inserts each of `ids` as a node.
void add_nodes(graph::subgraph::Subgraph& graph, std::initializer_list<const char*> ids);

}  // namespace orlith::testing
