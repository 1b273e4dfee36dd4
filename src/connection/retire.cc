// The retirement body and the checks of its request.
#include "connection/retire.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "error/classify.h"
#include "error/try.h"
#include "graph/edge.h"
#include "graph/lineage_sql.h"
#include "util/timestamp.h"

namespace orlith::connection {

namespace {

constexpr std::string_view kNotFound = "{} -> {} ({}) at {}";
constexpr std::string_view kReversed = "the new end lies before valid_from {}; a retirement cannot reverse an interval";

}  // namespace

Result<RetireRequest> RetireRequest::normalized() && {
  ORLITH_TRY(graph::edge::validate_edge_type(edge_type));
  // Range-checked like an asserted edge: the new end is stored.
  ORLITH_TRY(util::timestamp::normalize_interval_checked(valid_from, valid_to));
  // Canonical stamps order as texts. An end equal to the start is an empty interval,
  // which is allowed: the belief that the edge never held.
  if (valid_to < valid_from) {
    return std::unexpected(DbError::invalid_timestamp(valid_to, fmt::format(fmt::runtime(kReversed), valid_from)));
  }
  return std::move(*this);
}

std::string_view RetireRequest::branch_name() const {
  return branch ? std::string_view(*branch) : graph::edge::kTrunk;
}

Result<void> retire_edge(ActorState& state, sqlite::Connection& conn, const RetireRequest& request,
                         std::string_view stamp) {
  const std::string name(request.branch_name());
  ORLITH_ASSIGN_OR_RETURN(auto checked, check_lineages_with(state, conn, std::span(&name, 1)));
  const LineageShape shape = checked.shape;
  const std::vector<Ancestor> ancestry = checked.lineages->ancestry(name);

  // ?1-?7 as the statement numbers them, the ancestry from ?8. The one-lineage and root
  // texts use no ancestry parameter; values past a statement's last one are not bound.
  std::vector<sqlite::Value> params{request.source,     request.target, request.edge_type,  request.valid_from,
                                    name,               request.valid_to, std::string(stamp)};
  for (sqlite::Value& v : graph::lineage::ancestry_params(ancestry)) params.push_back(std::move(v));

  // The new belief is inserted first, so that an interval that is not there is NotFound
  // whatever its new end would overlap; the overlap rule then runs inside the same
  // transaction, and a refusal rolls the belief back.
  ORLITH_ASSIGN_OR_RETURN(auto tx, sqlite::ImmediateTransaction::begin(conn));
  const error::ErrorContext::Edge context{request.source, request.target, request.edge_type};
  const std::string sql = graph::lineage::retire_from_resolved(shape, ancestry);
  if (auto r = conn.execute(sql, params); !r) return std::unexpected(error::classify(conn, r.error(), context));
  if (conn.changes() == 0) {
    return std::unexpected(DbError::not_found(fmt::format(
        fmt::runtime(kNotFound), request.source, request.target, request.edge_type, request.valid_from)));
  }

  // The new interval is held to the rule an assertion is held to: it may not overlap
  // another interval of the key as the lineage sees it (its own start is no candidate).
  ORLITH_ASSIGN_OR_RETURN(auto guard, state.guard(conn, name, shape));
  graph::edge::EdgeAssertion interval = graph::edge::EdgeAssertion::make(request.source, request.target,
                                                                         request.edge_type);
  interval.valid_from = request.valid_from;
  interval.valid_to = request.valid_to;
  interval.branch = name;
  ORLITH_TRY(check_prepared(*guard, interval));
  ORLITH_TRY(tx.commit());
  return {};
}

}  // namespace orlith::connection
