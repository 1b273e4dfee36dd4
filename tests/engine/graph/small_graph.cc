// The in-memory test subgraphs.
#include "graph/small_graph.h"

namespace orlith::testing {

using graph::subgraph::NodeData;
using graph::subgraph::Subgraph;

// Returns a node with no content or model (both nullopt), valid from kGraphFrom to kOpenEnd.
NodeData node_data(std::string title) {
  return NodeData{std::move(title), std::nullopt, std::nullopt, kGraphFrom, kOpenEnd};
}

Subgraph graph_of(std::vector<std::string> nodes, std::vector<GraphEdge> edges) {
  Subgraph graph;
  // Edges go in first, each of type "T" with its own weight, so any endpoint missing from `nodes`
  // stays a dangling reference.
  for (const GraphEdge& e : edges) graph.add_edge(e.source, e.target, "T", e.weight, kGraphFrom, kOpenEnd);
  // Each id gets the default node titled "t".
  for (std::string& id : nodes) graph.insert_node(std::move(id), node_data());
  return graph;
}

void add_nodes(Subgraph& graph, std::initializer_list<const char*> ids) {
  for (const char* id : ids) graph.insert_node(id, node_data());
}

}  // namespace orlith::testing
