// The diff runs as one statement built by the lineage SQL; here only the lineage
// checks, the parameter order and the reading of rows.
#include "branch/diff.h"

#include <utility>

#include "error/try.h"
#include "graph/lineage.h"
#include "graph/lineage_sql.h"

namespace orlith::branch {

namespace lineage = graph::lineage;

Result<std::vector<Divergence>> diff(sqlite::Connection& conn, const BranchId& a, const BranchId& b) {
  ORLITH_ASSIGN_OR_RETURN(auto lineages, lineage::Lineages::load(conn));
  ORLITH_ASSIGN_OR_RETURN(auto shape_a, lineages.shape(a.str()));
  ORLITH_TRY(lineages.shape(b.str()));
  // One lineage in the ledger: a and b are the same, and nothing can differ.
  if (shape_a == lineage::LineageShape::Single) return std::vector<Divergence>{};

  const auto ancestry_a = lineages.ancestry(a.str());
  const auto ancestry_b = lineages.ancestry(b.str());
  std::vector<sqlite::Value> params{a.str(), b.str()};
  for (auto& value : lineage::ancestry_params(ancestry_a)) params.push_back(std::move(value));
  for (auto& value : lineage::ancestry_params(ancestry_b)) params.push_back(std::move(value));

  ORLITH_ASSIGN_OR_RETURN(auto stmt, conn.prepare(lineage::diff_sql(ancestry_a, ancestry_b)));
  ORLITH_TRY(stmt.bind_all(params));

  std::vector<Divergence> rows;
  while (true) {
    ORLITH_ASSIGN_OR_RETURN(auto more, stmt.step());
    if (!more) break;
    Divergence d;
    std::string* texts[] = {&d.source_id, &d.target_id, &d.edge_type, &d.valid_from, &d.valid_to};
    for (int i = 0; i < 5; ++i) {
      ORLITH_ASSIGN_OR_RETURN(auto text, stmt.text(i));
      *texts[i] = std::move(text);
    }
    auto weight = stmt.real(5);
    if (!weight) return std::unexpected(DbError(weight.error()));
    d.weight = *weight;
    ORLITH_ASSIGN_OR_RETURN(auto branch, stmt.text(6));
    d.branch_id = std::move(branch);
    rows.push_back(std::move(d));
  }
  return rows;
}

}  // namespace orlith::branch
