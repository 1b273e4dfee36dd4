// The walk statement: a recursive CTE that does the whole walk inside the database
// (depth bound, valid-time, weight, edge-type and lineage filters, and the limit), and
// the id walk that runs it.
#include "graph/builder.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/hydration.h"
#include "graph/lineage_sql.h"
#include "graph/plan.h"
#include "temporal/as_of.h"
#include "temporal/reconstruct.h"
#include "util/template_fill.h"

namespace orlith::graph::builder {

namespace {

using lineage::LineageShape;

constexpr std::string_view kMain = "main";

// The edge types travel as one JSON array in one parameter. SQLite looks up the name of
// every numbered parameter while it compiles a statement, scanning all of them each
// time, so one parameter per type would cost the square of the list's length.
constexpr std::string_view kEdgeFilter = " AND l.edge_type IN (SELECT value FROM json_each(?{}))";
constexpr std::string_view kLimitClause = "\nLIMIT ?{}";

// The limit sits inside the recursive CTE, so it bounds the rows the recursion
// produces (the seed row included), not the rows of the final select.
constexpr std::string_view kWalkCte =
    "\nWITH RECURSIVE {}walk(node_id, depth) AS (\n"
    "    SELECT ?1, 0\n"
    "    UNION\n"
    "    SELECT l.target_id, w.depth + 1\n"
    "    FROM walk w\n"
    "    JOIN {} l ON l.source_id = w.node_id\n"
    "    WHERE w.depth < ?2\n"
    "      AND l.valid_from <= ?3 AND ?3 < l.valid_to\n"
    "      AND l.weight >= ?4{}\n"
    "      {}{}\n"
    ")";

constexpr std::string_view kSelectReached =
    "\nSELECT DISTINCT w.node_id\n"
    "FROM walk w JOIN concepts c ON c.id = w.node_id\n"
    "WHERE c.retired = 0\n"
    "ORDER BY w.node_id;";

// Every row carries the count of walk rows; when no reached node is a live concept one
// row with a null id still comes back, so the count is never lost.
constexpr std::string_view kSelectReachedCounted =
    "\nSELECT r.n, w.node_id\n"
    "FROM (SELECT COUNT(*) AS n FROM walk) r\n"
    "LEFT JOIN (\n"
    "    SELECT DISTINCT w.node_id AS node_id\n"
    "    FROM walk w JOIN concepts c ON c.id = w.node_id\n"
    "    WHERE c.retired = 0\n"
    ") w ON 1 = 1\n"
    "ORDER BY w.node_id;";

std::string num(unsigned n) { return fmt::format("{}", n); }

// Counts are unsigned here and signed in SQL; a count past the signed range means
// "no bound" either way, so it is pinned rather than wrapped negative.
sqlite::Value count_value(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

plan::Lowered lowered(const TraversalBuilder& b, LineageShape shape, std::span<const lineage::Ancestor> ancestors,
                      unsigned recorded_idx, unsigned next_idx) {
  plan::LowerRequest request;
  request.has_recorded = b.as_of_recorded().has_value();
  request.recorded_idx = recorded_idx;
  request.ancestors.assign(ancestors.begin(), ancestors.end());
  request.branch_idx = 5;
  request.next_idx = next_idx;
  request.shape = shape;
  return plan::lower(request);
}

}  // namespace

Result<AttributeMode> TraversalBuilder::resolved_mode() const {
  if (attribute_mode_) return *attribute_mode_;
  auto stated = error::StatedInstants::make(as_of_valid_, as_of_recorded_);
  if (!stated) return AttributeMode::Current;
  return std::unexpected(DbError::attribute_mode_unstated(std::move(*stated)));
}

AsOf TraversalBuilder::instants(const std::string& now) const {
  return AsOf{.valid = as_of_valid_.value_or(now), .recorded = as_of_recorded_};
}

unsigned TraversalBuilder::recorded_idx(LineageShape shape) const { return shape == LineageShape::Single ? 5 : 6; }

unsigned TraversalBuilder::edge_types_idx(LineageShape shape) const {
  return recorded_idx(shape) + (as_of_recorded_ ? 1 : 0);
}

unsigned TraversalBuilder::limit_idx(LineageShape shape) const {
  return edge_types_idx(shape) + (edge_types_.empty() ? 0 : 1);
}

unsigned TraversalBuilder::next_idx(LineageShape shape) const { return limit_idx(shape) + (limit_ ? 1 : 0); }

std::string TraversalBuilder::link_source(LineageShape shape) const {
  return lowered(*this, shape, {}, recorded_idx(shape), next_idx(shape)).source;
}

std::string TraversalBuilder::lineage_filter_sql(LineageShape shape) const {
  return lowered(*this, shape, {}, recorded_idx(shape), next_idx(shape)).filter;
}

std::string TraversalBuilder::edge_filter_sql(LineageShape shape) const {
  if (edge_types_.empty()) return {};
  return util::fill(kEdgeFilter, {num(edge_types_idx(shape))});
}

std::string TraversalBuilder::walk_cte(LineageShape shape, std::span<const lineage::Ancestor> ancestors) const {
  const plan::Lowered low = lowered(*this, shape, ancestors, recorded_idx(shape), next_idx(shape));
  std::string prelude;
  low.append_prelude(prelude);
  const std::string limit = limit_ ? util::fill(kLimitClause, {num(limit_idx(shape))}) : std::string();
  return util::fill(kWalkCte, {prelude, low.source, low.filter, edge_filter_sql(shape), limit});
}

std::string TraversalBuilder::build_sql_with(LineageShape shape, std::span<const lineage::Ancestor> ancestors) const {
  return walk_cte(shape, ancestors) + std::string(limit_ ? kSelectReachedCounted : kSelectReached);
}

std::vector<sqlite::Value> TraversalBuilder::bind_params(const std::string& now, LineageShape shape,
                                                         std::span<const lineage::Ancestor> ancestors) const {
  std::vector<sqlite::Value> params;
  params.emplace_back(start_);
  params.push_back(count_value(max_depth_));
  params.emplace_back(as_of_valid_.value_or(now));
  params.emplace_back(min_weight_);
  if (shape != LineageShape::Single) params.emplace_back(branch_.value_or(std::string(kMain)));
  if (as_of_recorded_) params.emplace_back(*as_of_recorded_);
  // Stored edge types are ASCII, so a byte that is not UTF-8, replaced, matches none.
  if (!edge_types_.empty()) {
    params.emplace_back(nlohmann::json(edge_types_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  if (limit_) params.push_back(count_value(*limit_));
  if (shape == LineageShape::Forked) {
    for (auto& value : lineage::ancestry_params(ancestors)) params.push_back(std::move(value));
  }
  return params;
}

Result<void> TraversalBuilder::check_recorded_reach(sqlite::Connection& conn) const {
  if (!as_of_recorded_) return {};
  auto answers = temporal::replay::hot_log_answers_for(conn, *as_of_recorded_);
  if (!answers) return std::unexpected(std::move(answers.error()));
  if (!*answers) return std::unexpected(DbError::recorded_instant_unreachable(*as_of_recorded_));
  return {};
}

Result<WalkIds> TraversalBuilder::execute_ids_explained(sqlite::Connection& conn, const std::string& now) const {
  if (auto reach = check_recorded_reach(conn); !reach) return std::unexpected(std::move(reach.error()));
  auto resolved = lineage::resolve_for(conn, branch_);
  if (!resolved) return std::unexpected(std::move(resolved.error()));

  auto stmt = conn.prepare(build_sql_with(resolved->shape, resolved->ancestry));
  if (!stmt) return std::unexpected(DbError(stmt.error()));
  const auto params = bind_params(now, resolved->shape, resolved->ancestry);
  if (auto bound = stmt->bind_all(params); !bound) return std::unexpected(DbError(bound.error()));

  WalkIds out;
  std::int64_t walk_rows = 0;
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(DbError(more.error()));
    if (!*more) break;
    if (!limit_) {
      auto id = stmt->text(0);
      if (!id) return std::unexpected(DbError(id.error()));
      out.ids.push_back(std::move(*id));
      continue;
    }
    auto n = stmt->int64(0);
    if (!n) return std::unexpected(DbError(n.error()));
    walk_rows = *n;
    auto id = stmt->optional_text(1);
    if (!id) return std::unexpected(DbError(id.error()));
    if (*id) out.ids.push_back(std::move(**id));
  }
  if (limit_ && walk_rows >= 0 && static_cast<std::uint64_t>(walk_rows) >= *limit_) {
    out.outcome = WalkOutcome::Truncated;
  }
  return out;
}

Result<std::vector<temporal::as_of::NodeAttributes>> TraversalBuilder::execute(sqlite::Connection& conn,
                                                                             const std::string& now) const {
  auto mode = resolved_mode();
  if (!mode) return std::unexpected(std::move(mode.error()));
  const AsOf as_of = instants(now);
  auto walked = execute_ids_explained(conn, now);
  if (!walked) return std::unexpected(std::move(walked.error()));
  return hydration::hydrate_attributes(conn, walked->ids, *mode, as_of);
}

}  // namespace orlith::graph::builder
