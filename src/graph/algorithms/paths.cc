// Dijkstra and A* with lazy deletion over the dense view: a stale heap entry is skipped
// when popped rather than decreased in place.
#include "graph/algorithms/paths.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <utility>

#include "graph/dense.h"

namespace orlith::graph::algorithms {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Pairs compare lexicographically, so equal keys pop the smaller second member first:
// the lower dense index in Dijkstra, the identifier first in byte order in A*.
template <class T>
using MinHeap = std::priority_queue<std::pair<OrdF64, T>, std::vector<std::pair<OrdF64, T>>, std::greater<>>;

}  // namespace

std::vector<double> dijkstra_indices(const dense::Dense& dense, std::uint32_t source) {
  std::vector<double> distance(dense.size(), kInfinity);
  distance[source] = 0.0;
  MinHeap<std::uint32_t> heap;
  heap.push({OrdF64{0.0}, source});
  while (!heap.empty()) {
    const auto [d, u] = heap.top();
    heap.pop();
    if (d.value > distance[u]) continue;
    for (const dense::Target& edge : dense.out.run(u)) {
      // Only a subgraph assembled by hand and never pruned has such an entry.
      if (edge.node == dense::kNoNode) continue;
      const double t = d.value + edge.weight;
      if (distance[edge.node] > t) {
        distance[edge.node] = t;
        heap.push({OrdF64{t}, edge.node});
      }
    }
  }
  return distance;
}

std::map<std::string, double, std::less<>> dijkstra(const subgraph::Subgraph& graph, std::string_view start) {
  std::map<std::string, double, std::less<>> distances;
  const dense::Dense& dense = graph.dense();
  const std::optional<std::uint32_t> source = dense.index_of(start);
  if (!source) return distances;
  const std::vector<double> distance = dijkstra_indices(dense, *source);
  for (std::uint32_t i = 0; i < dense.size(); ++i) {
    if (std::isfinite(distance[i])) distances.emplace_hint(distances.end(), dense.labels[i], distance[i]);
  }
  return distances;
}

std::optional<PathFound> astar(const subgraph::Subgraph& graph, std::string_view start, std::string_view goal,
                               const Heuristic& heuristic) {
  const dense::Dense& dense = graph.dense();
  const std::optional<std::uint32_t> from = dense.index_of(start);
  const std::optional<std::uint32_t> to = dense.index_of(goal);
  if (!from || !to) return std::nullopt;
  // Dense order is identifier order, so ties on cost pop the identifier first in byte
  // order, as they would keyed by identifier.
  std::vector<double> g_score(dense.size(), kInfinity);
  std::vector<std::uint32_t> came_from(dense.size(), dense::kNoNode);
  MinHeap<std::uint32_t> heap;
  g_score[*from] = 0.0;
  heap.push({OrdF64{heuristic(dense.labels[*from], goal)}, *from});
  while (!heap.empty()) {
    const auto [f, node] = heap.top();
    heap.pop();
    const double g = g_score[node];
    if (node == *to) {
      // Predecessors are recorded on strict improvements only, so they form no cycle;
      // the node count bounds the walk back all the same.
      std::vector<std::string> path{std::string(goal)};
      for (std::uint32_t at = came_from[node]; at != dense::kNoNode && path.size() <= dense.size();
           at = came_from[at]) {
        path.emplace_back(dense.labels[at]);
      }
      std::reverse(path.begin(), path.end());
      return PathFound{g, std::move(path)};
    }
    if (f.value > g + heuristic(dense.labels[node], goal)) continue;
    for (const dense::Target& edge : dense.out.run(node)) {
      if (edge.node == dense::kNoNode) continue;
      const double tentative = g + edge.weight;
      if (!(g_score[edge.node] > tentative)) continue;
      // The start never gets a predecessor, so every reconstructed path ends there.
      if (edge.node != *from) came_from[edge.node] = node;
      g_score[edge.node] = tentative;
      heap.push({OrdF64{tentative + heuristic(dense.labels[edge.node], goal)}, edge.node});
    }
  }
  return std::nullopt;
}

}  // namespace orlith::graph::algorithms
