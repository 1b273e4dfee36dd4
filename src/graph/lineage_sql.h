// The SQL texts that make a statement see what one lineage believes, and the three
// statements built on them here: retiring an edge on a lineage, the overlap candidates
// of an asserted edge, and the diff of two lineages.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/lineage.h"
#include "sqlite/value.h"

namespace orlith::graph::lineage {

// The parameter numbers of an edge key (source, target, edge type); only the write
// path restricts a lowered read to one key.
struct EdgeKeyParams {
  unsigned source = 0;
  unsigned target = 0;
  unsigned edge_type = 0;

  bool operator==(const EdgeKeyParams&) const = default;
};

// "alias.source_id = ?s AND alias.target_id = ?t AND alias.edge_type = ?e"
std::string key_expression(std::string_view alias, const EdgeKeyParams& key);

// The statement values of an ancestry, three per step: name (text), dist (integer),
// cutoff (text or NULL). They are bound from the lowering's `next_idx` on.
std::vector<sqlite::Value> ancestry_params(std::span<const Ancestor> ancestry);

// The lineage CTE: one VALUES row per ancestor, numbered from `first`.
std::string ancestry_values(std::size_t count, unsigned first, std::string_view suffix);

// The keys whose current row on an ancestor was recorded after that ancestor's cutoff.
std::string churned_cte(std::string_view suffix, const std::optional<EdgeKeyParams>& key);
// Each ancestry lineage's rows as they stood at its cutoff: current rows recorded within
// it, plus the newest logged version of each churned key. With a key it also carries
// `properties`, which the write path copies.
std::string links_cut_cte(std::string_view suffix, const std::optional<EdgeKeyParams>& key);

// Retires an interval on a lineage by copying the believed row with a new end and stamp.
// ?1 source, ?2 target, ?3 edge type, ?4 valid_from, ?5 lineage, ?6 new valid_to,
// ?7 recorded_at, ?8 on: the ancestry values (forked lineages only). Inserts nothing
// when the lineage believes no such row.
std::string retire_from_resolved(LineageShape shape, std::span<const Ancestor> ancestry);
// Every other believed interval of an edge key on a lineage: (valid_from, valid_to,
// branch_id), the last naming the lineage that wrote the believed row.
// ?1 source, ?2 target, ?3 edge type, ?4 asserted valid_from, ?5 lineage, ?6 on: the
// ancestry values (forked lineages only).
std::string overlap_candidates_resolved(LineageShape shape, std::span<const Ancestor> ancestry);
// The edges lineage a believes that b lacks or holds with another end or weight, in key
// order. ?1 and ?2 the two names (bound, unreferenced), then a's ancestry values from
// ?3, then b's right after.
std::string diff_sql(std::span<const Ancestor> a, std::span<const Ancestor> b);

}  // namespace orlith::graph::lineage
