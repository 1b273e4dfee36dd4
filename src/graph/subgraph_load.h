// Loading a walk's neighbourhood into a Subgraph within a byte budget: the walk of the
// traversal builder, every qualifying edge leaving a walked node, and the present text
// of every node those edges touch. The budget is spent as the load goes, so an
// oversized neighbourhood is abandoned as soon as it passes the budget.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "error/db_error.h"
#include "graph/builder.h"
#include "graph/subgraph.h"
#include "sqlite/connection.h"

namespace orlith::graph::subgraph {

// What the load has charged so far against what it may charge. The total only grows:
// pruning dangling edges at the end gives nothing back.
struct ByteBudget {
  std::uint64_t budget = 0;
  std::uint64_t total = 0;

  // Adds `bytes`; `SubgraphTooLarge` {total, budget} once the total exceeds the budget.
  Result<void> charge(std::uint64_t bytes);
};

// Walks from `builder.start()` as the id walk does (its attribute mode is ignored),
// loads every edge leaving a walked node that passes the walk's valid-time, weight,
// edge-type and lineage filters, and hydrates the live concepts among the edges'
// endpoints and the start (content only when `builder.content()`). Edges to a node
// that was not hydrated are dropped, so the result is closed. Fails with
// `UnknownBranch`, then `RecordedInstantUnreachable`, before reading links;
// `NegativeEdgeWeight` for a negative or NaN weight; `SubgraphTooLarge` as soon as the
// running total exceeds `byte_budget`; `Engine` on a statement failure.
Result<Subgraph> load_subgraph_with(sqlite::Connection& conn, const builder::TraversalBuilder& builder,
                                   const std::string& now, std::uint64_t byte_budget);

// Reads the present, non-retired text of `ids` into `graph`, in id_chunks' chunks,
// charging each node to `budget`. Content is read only with `content`.
Result<void> hydrate(sqlite::Connection& conn, std::span<const std::string> ids, bool content, Subgraph& graph,
                     ByteBudget& budget);

}  // namespace orlith::graph::subgraph
