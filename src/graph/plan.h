// Lowering a read of `links` to what one lineage believes: the CTEs, the row source
// (read with alias `l`) and the extra WHERE text that a statement splices in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "graph/lineage.h"
#include "graph/lineage_sql.h"

namespace orlith::graph::plan {

struct LowerRequest {
  bool has_recorded = false;  // a past belief, at the instant in ?recorded_idx
  unsigned recorded_idx = 0;
  // The write path's one edge key; never together with `has_recorded`.
  std::optional<lineage::EdgeKeyParams> edge_key;
  std::string suffix;  // appended to every CTE name, so two lowered views can share a statement
  std::vector<lineage::Ancestor> ancestors;  // read only for `Forked`
  unsigned branch_idx = 0;                   // read only for `Root`
  unsigned next_idx = 0;                     // read only for `Forked`
  lineage::LineageShape shape = lineage::LineageShape::Single;
};

struct Lowered {
  std::vector<std::string> prelude;  // CTE definitions, in the order they must appear
  std::string source;                // the table or CTE to read as `l`
  std::string filter;                // empty or beginning with " AND"

  // "" without CTEs, else "WITH RECURSIVE " + the CTEs joined by ",\n" + "\n".
  std::string with_clause() const;
  // Appends each CTE followed by ",\n", for statements that add CTEs of their own after.
  void append_prelude(std::string& statement) const;
};

// Cannot fail: the request's numbers and ancestry are the caller's to get right.
Lowered lower(const LowerRequest& request);

}  // namespace orlith::graph::plan
