// The single edge assertion as the write actor runs it for one AssertEdge command:
// lineage check, the stored-interval overlap rule with the cached guard, then the
// cached insert as one autocommit statement.
#pragma once

#include <string>

#include "connection/actor_state.h"
#include "error/db_error.h"
#include "graph/edge.h"
#include "sqlite/connection.h"

namespace orlith::connection {

// Writes the normalised `edge` with `stamp` as its recorded_at. Refusals: the lineage
// check's, OverlappingInterval against a stored interval, then the insert's failure
// classified for this edge (the single-open trigger, a missing concept, ...). Runs on
// the writer connection, outside any transaction.
Result<void> assert_edge(ActorState& state, sqlite::Connection& writer, const graph::edge::EdgeAssertion& edge,
                         const std::string& stamp);

}  // namespace orlith::connection
