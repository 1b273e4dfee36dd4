// The single edge assertion, one autocommit insert through the actor's cached statement.
#include "connection/single_edge.h"

#include <span>
#include <utility>

#include "connection/link_row.h"
#include "error/classify.h"
#include "error/try.h"

namespace orlith::connection {

Result<void> assert_edge(ActorState& state, sqlite::Connection& writer, const graph::edge::EdgeAssertion& edge,
                         const std::string& stamp) {
  const std::string branch(edge.branch_name());
  ORLITH_ASSIGN_OR_RETURN(auto shape, check_lineages(state, writer, std::span<const std::string>(&branch, 1)));
  ORLITH_TRY(reject_overlapping_interval(state, writer, edge, shape));
  ORLITH_ASSIGN_OR_RETURN(auto insert, state.insert_link(writer));
  sqlite::Statement& stmt = *insert;
  stmt.reset();
  auto params = edge_params(edge, stamp);
  auto run = stmt.bind_all(params);
  if (run) run = stmt.run();
  if (!run) {
    // Classified before the reset, while the statement's failure is still the
    // connection's last word.
    auto error = error::classify(writer, run.error(), error::ErrorContext::Edge{edge.source, edge.target, edge.edge_type});
    stmt.reset();
    return std::unexpected(std::move(error));
  }
  stmt.reset();
  return {};
}

}  // namespace orlith::connection
