// The reads of links as single statements over the whole ledger, each spelled out here
// in its reference text and numbered as written down for it: a lineage's belief lowered
// to CTEs (nearest lineage wins, each ancestor bounded at its fork instant, a past
// belief folded from the log), the recursive walk, a walk's edges for a subgraph, edges
// by read plan, and the diff of two lineages. The engine answers the same questions by
// other routes (per-node reads, a fork's rows resolved in code, its own copy of the
// lowering); the tests compare both on the same file. Nothing here calls the engine's
// statement texts, so a drift in them shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "branch/branch.h"
#include "graph/builder.h"
#include "sqlite/connection.h"
#include "temporal/edge_belief.h"

namespace orlith::testing::oracle {

struct Walk {
  std::vector<std::string> ids;  // the reached live concepts, ascending
  std::uint64_t rows = 0;        // the walk rows the recursion produced, the start's included
  bool truncated = false;        // a limit is set and `rows` reached it
};

// The id walk of `b`, its valid instant `now` when unset.
Walk walk(sqlite::Connection& conn, const graph::builder::TraversalBuilder& b, const std::string& now);

struct SubgraphEdge {
  std::string source, target, edge_type, valid_from, valid_to;
  double weight = 0.0;
  auto operator<=>(const SubgraphEdge&) const = default;
};

struct SubgraphNode {
  std::string id, title;
  std::optional<std::string> content;  // only when the load asks for content
  std::optional<std::string> embedding_model;
  std::string valid_from, valid_to;
  bool operator==(const SubgraphNode&) const = default;
};

struct Subgraph {
  // Ordered by source, target and edge type as the statement orders them, then by
  // start (the ties the statement leaves to the database).
  std::vector<SubgraphEdge> edges;
  std::vector<SubgraphNode> nodes;  // ascending identifier
};

// The subgraph load of `b`: the walk's edges, the live concepts they touch and the
// start, and the edges left once both ends are nodes.
Subgraph subgraph(sqlite::Connection& conn, const graph::builder::TraversalBuilder& b, const std::string& now);

// Edges by read plan, in the statement's row order.
std::vector<temporal::replay::EdgeBelief> edges_at(sqlite::Connection& conn, const std::optional<std::string>& branch,
                                                   const std::string& valid,
                                                   const std::optional<std::string>& recorded,
                                                   std::optional<std::uint64_t> limit);

// What `a` believes that `b` lacks or holds with another end or weight, in key order.
// Empty on a ledger of one lineage, where no statement runs.
std::vector<branch::Divergence> diff(sqlite::Connection& conn, const std::string& a, const std::string& b);

}  // namespace orlith::testing::oracle
