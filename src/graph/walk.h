// The walk itself: breadth first from the start over per-node link reads. Without a
// limit every node is expanded once, at the depth it is first reached, so a cycle costs
// what it reaches and not `max_depth` rounds. With a limit the walk keeps counting
// (node, depth) rows, the unit its limit is stated in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error/db_error.h"
#include "graph/neighbours.h"

namespace orlith::graph::walk {

struct Reached {
  // Every node a walk row names, live concept or not, each once, in the order reached.
  std::vector<std::string> nodes;
  // Walk rows: without a limit one per node, with one a (node, depth) pair each.
  std::uint64_t rows = 0;
};

// Called with each node the walk expands and the links read for it, once per node.
using Expanded = std::function<void(const std::string& node, std::vector<neighbours::Link>& links)>;

// Walks from `start` along the links `read` answers: rows at depth up to `max_depth`,
// a row of depth d expanded while d < max_depth. With `limit` the walk stops once that
// many (node, depth) rows were produced, the start row included, in the order a FIFO
// queue of such rows produces them. Errors of the reads come back unchanged.
Result<Reached> run(neighbours::NeighbourRead& read, const std::string& start, std::uint64_t max_depth,
                    std::optional<std::uint64_t> limit, const Expanded& expanded = {});

}  // namespace orlith::graph::walk
