// Building the dense view: node identifiers become positions, interned endpoint numbers
// are translated to those positions, and each adjacency map becomes one flat run per
// node.
#include "graph/dense.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "graph/subgraph.h"

namespace orlith::graph::dense {

namespace {

constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

std::uint32_t offset_of(std::size_t count) {
  if (count > kMax32) throw std::length_error(std::string(kTooManyEdges));
  return static_cast<std::uint32_t>(count);
}

// Walks the labels alongside the map's keys, both ascending; keys that are no label
// are passed over, labels without a key get an empty run.
Adjacency compress(const std::vector<std::string_view>& labels, const subgraph::Subgraph::AdjacencyMap& map,
                   const std::vector<std::uint32_t>& translation) {
  Adjacency adjacency;
  adjacency.offsets.reserve(labels.size() + 1);
  auto key = map.begin();
  for (std::string_view label : labels) {
    adjacency.offsets.push_back(offset_of(adjacency.targets.size()));
    while (key != map.end() && std::string_view(key->first) < label) ++key;
    if (key == map.end() || key->first != label) continue;
    for (const subgraph::EdgeRef& edge : key->second) {
      adjacency.targets.push_back({translation[edge.other], edge.weight});
    }
  }
  adjacency.offsets.push_back(offset_of(adjacency.targets.size()));
  return adjacency;
}

}  // namespace

std::optional<std::uint32_t> Dense::index_of(std::string_view id) const {
  auto found = std::lower_bound(labels.begin(), labels.end(), id);
  if (found == labels.end() || *found != id) return std::nullopt;
  return static_cast<std::uint32_t>(found - labels.begin());
}

std::vector<double> Dense::weighted_degrees() const {
  std::vector<double> degrees(labels.size(), 0.0);
  for (std::uint32_t i = 0; i < size(); ++i) {
    for (const Target& entry : out.run(i)) degrees[i] += entry.weight;
    for (const Target& entry : in.run(i)) degrees[i] += entry.weight;
  }
  return degrees;
}

double Dense::total_weight() const {
  double sum = 0.0;
  for (const Target& entry : out.targets) sum += entry.weight;
  return sum;
}

Dense build(const subgraph::Subgraph& graph) {
  Dense dense;
  dense.labels.reserve(graph.node_count());
  // A node no edge mentions is not interned and keeps no slot; no entry refers to it.
  std::vector<std::uint32_t> translation(graph.interner().size(), kNoNode);
  for (const auto& entry : graph.nodes()) {
    const std::size_t index = dense.labels.size();
    if (index > kMax32) throw std::length_error(std::string(kTooManyNodes));
    if (auto number = graph.interner().find(entry.first)) translation[*number] = static_cast<std::uint32_t>(index);
    dense.labels.push_back(entry.first);
  }
  dense.out = compress(dense.labels, graph.out_adjacency(), translation);
  dense.in = compress(dense.labels, graph.in_adjacency(), translation);
  return dense;
}

}  // namespace orlith::graph::dense
