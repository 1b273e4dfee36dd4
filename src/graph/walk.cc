// The two walk disciplines over one link read: node-once levels without a limit, and
// the (node, depth) queue whose rows a limit counts.
#include "graph/walk.h"

#include <deque>
#include <unordered_set>
#include <utility>

namespace orlith::graph::walk {

namespace {

struct RowHash {
  std::size_t operator()(const std::pair<std::string, std::uint64_t>& row) const noexcept {
    return std::hash<std::string>{}(row.first) ^ (std::hash<std::uint64_t>{}(row.second) * 0x9E3779B97F4A7C15ull);
  }
};

// A node first reached at depth d is reached at no smaller depth later, and every node
// it leads to within the bound is reached from its first visit too, so expanding it once
// reaches the same nodes as the (node, depth) walk.
Result<Reached> levels(neighbours::NeighbourRead& read, const std::string& start, std::uint64_t max_depth,
                       const Expanded& expanded) {
  Reached out;
  std::unordered_set<std::string> seen{start};
  out.nodes.push_back(start);
  std::vector<neighbours::Link> links;
  std::size_t level_begin = 0;
  for (std::uint64_t depth = 0; depth < max_depth && level_begin < out.nodes.size(); ++depth) {
    const std::size_t level_end = out.nodes.size();
    for (std::size_t i = level_begin; i < level_end; ++i) {
      if (auto r = read.read(out.nodes[i], links); !r) return std::unexpected(std::move(r.error()));
      for (const auto& link : links) {
        if (seen.insert(link.target).second) out.nodes.push_back(link.target);
      }
      if (expanded) expanded(out.nodes[i], links);
    }
    level_begin = level_end;
  }
  out.rows = out.nodes.size();
  return out;
}

Result<Reached> counted(neighbours::NeighbourRead& read, const std::string& start, std::uint64_t max_depth,
                        std::uint64_t limit, const Expanded& expanded) {
  Reached out;
  if (limit == 0) return out;
  std::unordered_set<std::pair<std::string, std::uint64_t>, RowHash> rows;
  std::unordered_set<std::string> named;
  std::unordered_set<std::string> read_once;
  std::deque<std::pair<std::string, std::uint64_t>> queue;
  auto produce = [&](const std::string& node, std::uint64_t depth) {
    if (!rows.insert({node, depth}).second) return;
    ++out.rows;
    if (named.insert(node).second) out.nodes.push_back(node);
    queue.emplace_back(node, depth);
  };
  produce(start, 0);
  std::vector<neighbours::Link> links;
  while (!queue.empty() && out.rows < limit) {
    auto [node, depth] = std::move(queue.front());
    queue.pop_front();
    if (depth >= max_depth) continue;
    if (auto r = read.read(node, links); !r) return std::unexpected(std::move(r.error()));
    for (const auto& link : links) {
      produce(link.target, depth + 1);
      if (out.rows == limit) break;
    }
    if (expanded && read_once.insert(node).second) expanded(node, links);
  }
  return out;
}

}  // namespace

Result<Reached> run(neighbours::NeighbourRead& read, const std::string& start, std::uint64_t max_depth,
                    std::optional<std::uint64_t> limit, const Expanded& expanded) {
  if (limit) return counted(read, start, max_depth, *limit, expanded);
  return levels(read, start, max_depth, expanded);
}

}  // namespace orlith::graph::walk
