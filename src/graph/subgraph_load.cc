// The subgraph load: one statement for the edges (the walk CTE followed by a select of
// the edges leaving the walked nodes), then the node text in chunks, then pruning.
#include "graph/subgraph_load.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "graph/lineage.h"
#include "temporal/as_of.h"
#include "util/template_fill.h"

namespace orlith::graph::subgraph {

namespace {

// The walk's filters appear again here: in the walk they bound which nodes are reached,
// here they decide which edges land in the result. DISTINCT because a node reached at
// several depths is in the walk once per depth.
constexpr std::string_view kEdgesFromWalk =
    "\nSELECT DISTINCT l.source_id, l.target_id, l.edge_type, l.weight, l.valid_from, l.valid_to\n"
    "FROM walk w\n"
    "JOIN {} l ON l.source_id = w.node_id\n"
    "WHERE l.valid_from <= ?3 AND ?3 < l.valid_to\n"
    "  AND l.weight >= ?4{}\n"
    "  {}\n"
    "ORDER BY l.source_id, l.target_id, l.edge_type";

constexpr std::string_view kNodeText =
    "SELECT id, title, content, embedding_model, valid_from, valid_to FROM concepts WHERE retired = 0 AND id IN ({})";

Result<void> load_edges(sqlite::Statement& stmt, Subgraph& graph, ByteBudget& budget) {
  while (true) {
    auto more = stmt.step();
    if (!more) return std::unexpected(DbError(more.error()));
    if (!*more) return {};
    auto source = stmt.text(0);
    if (!source) return std::unexpected(DbError(source.error()));
    auto target = stmt.text(1);
    if (!target) return std::unexpected(DbError(target.error()));
    auto weight = stmt.real(3);
    if (!weight) return std::unexpected(DbError(weight.error()));
    // The algorithms on a subgraph assume non-negative weights; a caller without a
    // minimum weight lets every weight through to here rather than filtering them.
    if (*weight < 0.0 || std::isnan(*weight)) {
      return std::unexpected(DbError::negative_edge_weight(std::move(*source), std::move(*target), *weight));
    }
    auto edge_type = stmt.text(2);
    if (!edge_type) return std::unexpected(DbError(edge_type.error()));
    auto valid_from = stmt.text(4);
    if (!valid_from) return std::unexpected(DbError(valid_from.error()));
    auto valid_to = stmt.text(5);
    if (!valid_to) return std::unexpected(DbError(valid_to.error()));
    const std::uint64_t bytes = graph.add_edge(*source, *target, *edge_type, *weight, *valid_from, *valid_to);
    if (auto r = budget.charge(bytes); !r) return r;
  }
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
  for (std::size_t first = 0; first < ids.size(); first += kNodeChunk) {
    const auto chunk = ids.subspan(first, std::min(kNodeChunk, ids.size() - first));
    auto stmt = conn.prepare(util::fill(kNodeText, {temporal::as_of::placeholders(1, chunk.size())}));
    if (!stmt) return std::unexpected(DbError(stmt.error()));
    std::vector<sqlite::Value> params(chunk.begin(), chunk.end());
    if (auto bound = stmt->bind_all(params); !bound) return std::unexpected(DbError(bound.error()));
    while (true) {
      auto more = stmt->step();
      if (!more) return std::unexpected(DbError(more.error()));
      if (!*more) break;
      auto id = stmt->text(0);
      if (!id) return std::unexpected(DbError(id.error()));
      NodeData node;
      auto title = stmt->text(1);
      if (!title) return std::unexpected(DbError(title.error()));
      node.title = std::move(*title);
      if (content) {
        if (auto value = stmt->value(2); auto* text = std::get_if<std::string>(&value)) node.content = std::move(*text);
      }
      auto model = stmt->optional_text(3);
      if (!model) return std::unexpected(DbError(model.error()));
      node.embedding_model = std::move(*model);
      auto valid_from = stmt->text(4);
      if (!valid_from) return std::unexpected(DbError(valid_from.error()));
      node.valid_from = std::move(*valid_from);
      auto valid_to = stmt->text(5);
      if (!valid_to) return std::unexpected(DbError(valid_to.error()));
      node.valid_to = std::move(*valid_to);
      const std::uint64_t bytes = Subgraph::node_bytes(*id, node);
      graph.insert_node(std::move(*id), std::move(node));
      if (auto r = budget.charge(bytes); !r) return r;
    }
  }
  return {};
}

Result<Subgraph> load_subgraph_with(sqlite::Connection& conn, const builder::TraversalBuilder& builder,
                                   const std::string& now, std::uint64_t byte_budget) {
  Subgraph graph;
  ByteBudget budget{.budget = byte_budget};

  auto resolved = lineage::resolve_for(conn, builder.branch());
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const auto shape = resolved->shape;
  const std::string edge_filter = builder.edge_filter_sql(shape);
  const std::string source = builder.link_source(shape);
  const std::string lineage_filter = builder.lineage_filter_sql(shape);
  if (auto reach = builder.check_recorded_reach(conn); !reach) return std::unexpected(std::move(reach.error()));

  const std::string sql = builder.walk_cte(shape, resolved->ancestry) +
                          util::fill(kEdgesFromWalk, {source, lineage_filter, edge_filter});
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(DbError(stmt.error()));
  const auto params = builder.bind_params(now, shape, resolved->ancestry);
  if (auto bound = stmt->bind_all(params); !bound) return std::unexpected(DbError(bound.error()));
  if (auto r = load_edges(*stmt, graph, budget); !r) return std::unexpected(std::move(r.error()));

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
