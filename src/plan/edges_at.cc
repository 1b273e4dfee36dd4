// Edge lists by read plan. The parameter layout depends on the lineage's shape, so it
// is worked out here once and handed to the lowering; the limit is the one value
// written into the text.
#include "plan/edges_at.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "error/try.h"
#include "graph/lineage.h"
#include "graph/lineage_sql.h"
#include "graph/plan.h"
#include "sqlite/value.h"
#include "temporal/reconstruct.h"
#include "util/template_fill.h"

namespace orlith::plan {

namespace {

namespace lineage = graph::lineage;
using temporal::replay::EdgeBelief;

constexpr std::string_view kEdgesAt =
    "{}SELECT l.source_id, l.target_id, l.edge_type, l.valid_from, l.valid_to, l.branch_id FROM {} l WHERE "
    "l.valid_from <= ?1 AND ?1 < l.valid_to{}{}";
constexpr std::string_view kLimit = " LIMIT {}";
constexpr std::string_view kTrunk = "main";

// SQLite reads a LIMIT above the signed 64-bit range as a real and refuses it.
std::string limit_clause(std::optional<std::uint64_t> limit) {
  if (!limit) return {};
  return fmt::format(fmt::runtime(kLimit), sqlite::sql_count(*limit));
}

}  // namespace

Result<std::vector<EdgeBelief>> edges_at(sqlite::Connection& conn, const std::optional<std::string>& branch,
                                         const std::string& valid, const std::optional<std::string>& recorded,
                                         std::optional<std::uint64_t> limit) {
  ORLITH_ASSIGN_OR_RETURN(auto resolved, lineage::resolve_for(conn, branch));

  if (recorded) {
    ORLITH_ASSIGN_OR_RETURN(auto answers, temporal::replay::hot_log_answers_for(conn, *recorded));
    if (!answers) return std::unexpected(DbError::recorded_instant_unreachable(*recorded));
  }

  // ?1 the valid instant; ?2 the lineage unless the ledger has one; then the recorded
  // instant when given; then the ancestry rows.
  const bool single = resolved.shape == lineage::LineageShape::Single;
  const unsigned recorded_idx = single ? 2 : 3;
  const unsigned next_idx = recorded ? recorded_idx + 1 : recorded_idx;

  graph::plan::LowerRequest request;
  request.has_recorded = recorded.has_value();
  request.recorded_idx = recorded_idx;
  request.suffix = "";
  request.ancestors = resolved.ancestry;
  request.branch_idx = 2;
  request.next_idx = next_idx;
  request.shape = resolved.shape;
  const graph::plan::Lowered lowered = graph::plan::lower(request);

  const std::string sql =
      util::fill(kEdgesAt, {lowered.with_clause(), lowered.source, lowered.filter, limit_clause(limit)});

  std::vector<sqlite::Value> params{valid};
  if (!single) params.emplace_back(branch.value_or(std::string(kTrunk)));
  if (recorded) params.emplace_back(*recorded);
  for (auto& value : lineage::ancestry_params(resolved.ancestry)) params.push_back(std::move(value));

  ORLITH_ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
  ORLITH_TRY(stmt.bind_all(params));

  std::vector<EdgeBelief> beliefs;
  while (true) {
    ORLITH_ASSIGN_OR_RETURN(auto more, stmt.step());
    if (!more) break;
    EdgeBelief belief;
    std::string* fields[] = {&belief.source_id, &belief.target_id, &belief.edge_type,
                             &belief.valid_from, &belief.valid_to, &belief.branch_id};
    for (int i = 0; i < 6; ++i) {
      ORLITH_ASSIGN_OR_RETURN(auto text, stmt.text(i));
      *fields[i] = std::move(text);
    }
    beliefs.push_back(std::move(belief));
  }
  return beliefs;
}

}  // namespace orlith::plan
