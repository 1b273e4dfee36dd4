// Shortest paths on a loaded subgraph, both over its dense view: single-source Dijkstra,
// and A* between two nodes under a caller's heuristic.
// Edges are followed source to target with their weight as cost. Weights are never
// negative (the ledger and the loader refuse them), and nothing here checks them.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/dense.h"
#include "graph/subgraph.h"

namespace orlith::graph::algorithms {

// A double under IEEE 754 totalOrder, so every value (NaN included) has a place in a
// heap: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
struct OrdF64 {
  double value;

  std::strong_ordering operator<=>(const OrdF64& other) const { return key() <=> other.key(); }
  bool operator==(const OrdF64& other) const { return key() == other.key(); }

 private:
  // Flipping the magnitude bits of a negative value makes its sign-magnitude bits
  // compare correctly as a two's complement integer.
  std::int64_t key() const {
    const auto bits = std::bit_cast<std::int64_t>(value);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  }
};

// (node, goal) -> estimated remaining cost. It must never overestimate, or the path
// found may not be the cheapest; no error says so.
using Heuristic = std::function<double(std::string_view node, std::string_view goal)>;

struct PathFound {
  double cost;
  std::vector<std::string> path;  // start to goal, both included
};

// Per dense index, the distance from `source` (a valid index); +inf where unreachable.
std::vector<double> dijkstra_indices(const dense::Dense& dense, std::uint32_t source);

// The distance to every node reachable from `start`, the start itself at 0.0;
// unreachable nodes are absent. An unknown start gives an empty map.
std::map<std::string, double, std::less<>> dijkstra(const subgraph::Subgraph& graph, std::string_view start);

// One cheapest path from `start` to `goal`, or nothing when either is not a node or the
// goal is unreachable. Among equal-cost paths the predecessor recorded first is kept.
std::optional<PathFound> astar(const subgraph::Subgraph& graph, std::string_view start, std::string_view goal,
                               const Heuristic& heuristic);

}  // namespace orlith::graph::algorithms
