// Dijkstra and A* with lazy deletion: a stale heap entry is skipped when popped rather
// than decreased in place.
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

std::map<std::string, double, std::less<>> dijkstra(const subgraph::Subgraph& graph, std::string_view start) {
  std::map<std::string, double, std::less<>> distances;
  const dense::Dense dense = graph.build_dense();
  const std::optional<std::uint32_t> source = dense.index_of(start);
  if (!source) return distances;

  std::vector<double> distance(dense.size(), kInfinity);
  distance[*source] = 0.0;
  MinHeap<std::uint32_t> heap;
  heap.push({OrdF64{0.0}, *source});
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
  for (std::uint32_t i = 0; i < dense.size(); ++i) {
    if (std::isfinite(distance[i])) distances.emplace_hint(distances.end(), dense.labels[i], distance[i]);
  }
  return distances;
}

std::optional<PathFound> astar(const subgraph::Subgraph& graph, std::string_view start, std::string_view goal,
                               const Heuristic& heuristic) {
  if (!graph.contains_node(start) || !graph.contains_node(goal)) return std::nullopt;
  std::map<std::string, double, std::less<>> g_score;
  std::map<std::string, std::string, std::less<>> came_from;
  MinHeap<std::string> heap;
  g_score.emplace(start, 0.0);
  heap.push({OrdF64{heuristic(start, goal)}, std::string(start)});
  while (!heap.empty()) {
    auto [f, node] = heap.top();
    heap.pop();
    const double g = g_score.find(node)->second;
    if (node == goal) return PathFound{g, reconstruct(came_from, goal, graph.node_count())};
    if (f.value > g + heuristic(node, goal)) continue;
    for (const subgraph::EdgeRef& edge : graph.out_edges(node)) {
      const std::string& target = graph.text(edge.other);
      const double tentative = g + edge.weight;
      auto known = g_score.find(target);
      if (known != g_score.end() && !(known->second > tentative)) continue;
      // The start never gets a predecessor, so every reconstructed path ends there.
      if (target != start) came_from.insert_or_assign(target, node);
      if (known == g_score.end()) {
        g_score.emplace(target, tentative);
      } else {
        known->second = tentative;
      }
      heap.push({OrdF64{tentative + heuristic(target, goal)}, target});
    }
  }
  return std::nullopt;
}

std::vector<std::string> reconstruct(const std::map<std::string, std::string, std::less<>>& came_from,
                                     std::string_view goal, std::size_t bound) {
  std::vector<std::string> path{std::string(goal)};
  auto step = came_from.find(goal);
  while (step != came_from.end() && path.size() <= bound) {
    path.push_back(step->second);
    step = came_from.find(step->second);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace orlith::graph::algorithms
