// The retirement body and the checks of its request.
#include "connection/retire.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "error/try.h"
#include "graph/edge.h"
#include "graph/lineage_sql.h"
#include "util/timestamp.h"

namespace orlith::connection {

namespace {

constexpr std::string_view kNotFound = "{} -> {} ({}) at {}";

}  // namespace

Result<RetireRequest> RetireRequest::normalized() && {
  ORLITH_TRY(graph::edge::validate_edge_type(edge_type));
  // Range-checked like an asserted edge: the new end is stored.
  ORLITH_TRY(util::timestamp::normalize_interval_checked(valid_from, valid_to));
  return std::move(*this);
}

std::string_view RetireRequest::branch_name() const {
  return branch ? std::string_view(*branch) : graph::edge::kTrunk;
}

Result<void> retire_edge(ActorState& state, sqlite::Connection& conn, const RetireRequest& request,
                         std::string_view stamp) {
  const std::string name(request.branch_name());
  ORLITH_ASSIGN_OR_RETURN(auto checked, check_lineages_with(state, conn, std::span(&name, 1)));
  const std::vector<Ancestor> ancestry = checked.lineages->ancestry(name);

  // ?1-?7 as the statement numbers them, the ancestry from ?8. The one-lineage and root
  // texts use no ancestry parameter; values past a statement's last one are not bound.
  std::vector<sqlite::Value> params{request.source,     request.target, request.edge_type,  request.valid_from,
                                    name,               request.valid_to, std::string(stamp)};
  for (sqlite::Value& v : graph::lineage::ancestry_params(ancestry)) params.push_back(std::move(v));

  const std::string sql = graph::lineage::retire_from_resolved(checked.shape, ancestry);
  ORLITH_TRY(conn.execute(sql, params));
  if (conn.changes() == 0) {
    return std::unexpected(DbError::not_found(fmt::format(
        fmt::runtime(kNotFound), request.source, request.target, request.edge_type, request.valid_from)));
  }
  return {};
}

}  // namespace orlith::connection
