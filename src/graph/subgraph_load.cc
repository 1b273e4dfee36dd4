// The subgraph load: the walk, whose per-node link reads are the edges leaving the
// walked nodes, then the node text in chunks, then pruning; all on one snapshot.
#include "graph/subgraph_load.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "graph/id_chunks.h"
#include "graph/lineage.h"
#include "graph/neighbours.h"
#include "graph/walk.h"
#include "sqlite/read_snapshot.h"

namespace orlith::graph::subgraph {

namespace {

constexpr std::string_view kNodeText =
    "SELECT id, title, content, embedding_model, valid_from, valid_to FROM concepts WHERE retired = 0 AND id IN ({})";

// The walked nodes' links in the order of (source, target, edge type), each node's
// read once; the start of an interval breaks ties between two links of one key.
Result<void> add_edges(std::vector<std::pair<std::string, std::vector<neighbours::Link>>>& by_source,
                       Subgraph& graph, ByteBudget& budget) {
  std::sort(by_source.begin(), by_source.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [source, links] : by_source) {
    std::sort(links.begin(), links.end(), [](const neighbours::Link& a, const neighbours::Link& b) {
      return std::tie(a.target, a.edge_type, a.valid_from) < std::tie(b.target, b.edge_type, b.valid_from);
    });
    for (const auto& link : links) {
      // The algorithms on a subgraph assume non-negative weights; a caller without a
      // minimum weight lets every weight through to here rather than filtering them.
      if (link.weight < 0.0 || std::isnan(link.weight)) {
        return std::unexpected(DbError::negative_edge_weight(source, link.target, link.weight));
      }
      const std::uint64_t bytes =
          graph.stage_edge(source, link.target, link.edge_type, link.weight, link.valid_from, link.valid_to);
      if (auto r = budget.charge(bytes); !r) return r;
    }
  }
  graph.place_staged();
  return {};
}

}  // namespace

Result<void> ByteBudget::charge(std::uint64_t bytes) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  total = bytes > kMax - total ? kMax : total + bytes;
  if (total > budget) return std::unexpected(DbError::subgraph_too_large(total, budget));
  return {};
}

Result<void> hydrate(sqlite::Connection& conn, std::span<const std::string> ids, bool content, Subgraph& graph,
                     ByteBudget& budget) {
  return id_chunks::for_each_row(conn, kNodeText, ids, [&](const sqlite::Statement& stmt) -> Result<void> {
    auto id = stmt.text(0);
    if (!id) return std::unexpected(DbError(id.error()));
    NodeData node;
    auto title = stmt.text(1);
    if (!title) return std::unexpected(DbError(title.error()));
    node.title = std::move(*title);
    if (content) {
      if (auto value = stmt.value(2); auto* text = std::get_if<std::string>(&value)) node.content = std::move(*text);
    }
    auto model = stmt.optional_text(3);
    if (!model) return std::unexpected(DbError(model.error()));
    node.embedding_model = std::move(*model);
    auto valid_from = stmt.text(4);
    if (!valid_from) return std::unexpected(DbError(valid_from.error()));
    node.valid_from = std::move(*valid_from);
    auto valid_to = stmt.text(5);
    if (!valid_to) return std::unexpected(DbError(valid_to.error()));
    node.valid_to = std::move(*valid_to);
    const std::uint64_t bytes = Subgraph::node_bytes(*id, node);
    graph.insert_node(std::move(*id), std::move(node));
    return budget.charge(bytes);
  });
}

Result<Subgraph> load_subgraph_with(sqlite::Connection& conn, const builder::TraversalBuilder& builder,
                                   const std::string& now, std::uint64_t byte_budget) {
  Subgraph graph;
  ByteBudget budget{.budget = byte_budget};

  auto snapshot = sqlite::ReadSnapshot::begin(conn);
  if (!snapshot) return std::unexpected(DbError(snapshot.error()));
  auto resolved = lineage::resolve_for(conn, builder.branch());
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (auto reach = builder.check_recorded_reach(conn); !reach) return std::unexpected(std::move(reach.error()));

  // Every walked node's links are read once: those the walk expanded come from its own
  // reads, the rest (the farthest nodes, or those a limit cut) are read after it.
  auto read = neighbours::NeighbourRead::prepare(conn, builder, now, *resolved, neighbours::Columns::Edges);
  if (!read) return std::unexpected(std::move(read.error()));
  std::vector<std::pair<std::string, std::vector<neighbours::Link>>> by_source;
  std::unordered_set<std::string_view> read_nodes;
  auto reached = walk::run(*read, builder.start(), builder.max_depth(), builder.limit(),
                           [&](const std::string& node, std::vector<neighbours::Link>& links) {
                             by_source.emplace_back(node, std::move(links));
                           });
  if (!reached) return std::unexpected(std::move(reached.error()));
  // No reallocation below, so the views into by_source stay valid.
  by_source.reserve(reached->nodes.size());
  for (const auto& [node, _] : by_source) read_nodes.insert(node);
  for (const auto& node : reached->nodes) {
    if (read_nodes.contains(node)) continue;
    std::vector<neighbours::Link> links;
    if (auto r = read->read(node, links); !r) return std::unexpected(std::move(r.error()));
    by_source.emplace_back(node, std::move(links));
  }
  read_nodes.clear();
  if (auto r = add_edges(by_source, graph, budget); !r) return std::unexpected(std::move(r.error()));
  by_source.clear();

  // The start is always asked for, so a start without edges still loads as itself.
  std::vector<std::string> ids;
  for (const auto& [id, _] : graph.out_adjacency()) ids.push_back(id);
  for (const auto& [id, _] : graph.in_adjacency()) ids.push_back(id);
  ids.push_back(builder.start());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (auto r = hydrate(conn, ids, builder.content(), graph, budget); !r) return std::unexpected(std::move(r.error()));

  graph.drop_dangling_adjacency();
  return graph;
}

}  // namespace orlith::graph::subgraph
