// The lowering of a lineage read: which CTEs a shape needs, in which order, and what
// the statement reads from.
#include "graph/plan.h"

#include <fmt/format.h>

#include "util/template_fill.h"

namespace orlith::graph::plan {

namespace {

using lineage::LineageShape;
using util::fill;

// Keeps, per source, target, edge type and start, only the row of the lineage with the smallest
// dist, reading from the base filled into it. The suffix names both this CTE and the lineage table
// it joins. With an edge key, properties are carried through as one more output column.
constexpr std::string_view kVisibleCte =
    "visible{}(source_id, target_id, edge_type, valid_from, valid_to, weight{}, branch_id) AS (\n"
    "    SELECT source_id, target_id, edge_type, valid_from, valid_to, weight{1}, branch_id FROM (\n"
    "        SELECT l.source_id, l.target_id, l.edge_type, l.valid_from, l.valid_to, l.weight,\n"
    "               {}\n"
    "               ROW_NUMBER() OVER (\n"
    "                   PARTITION BY l.source_id, l.target_id, l.edge_type, l.valid_from\n"
    "                   ORDER BY g.dist\n"
    "               ) AS rn\n"
    "        FROM {} l\n"
    "        JOIN lineage{0} g ON g.branch_id = l.branch_id\n"
    "    ) WHERE rn = 1\n"
    ")";
constexpr std::string_view kVisibleColumnsKeyed = "l.properties, l.branch_id,";
constexpr std::string_view kVisibleColumns = "l.branch_id,";
constexpr std::string_view kPropertiesColumn = ", properties";

// A materialized fold of the log at the recorded instant bound at ?recorded_idx. For each log key
// and lineage it keeps the row with the highest seq_id among those recorded no later than that
// instant, and unpacks its payload into link columns.
constexpr std::string_view kLinksAtTxCte =
    "links_at_tx{}(source_id, target_id, edge_type, valid_from, valid_to, weight, branch_id) AS MATERIALIZED (\n"
    "    SELECT json_extract(payload, '$.source_id'),\n"
    "           json_extract(payload, '$.target_id'),\n"
    "           json_extract(payload, '$.edge_type'),\n"
    "           json_extract(payload, '$.valid_from'),\n"
    "           json_extract(payload, '$.valid_to'),\n"
    "           json_extract(payload, '$.weight'),\n"
    "           branch_id\n"
    "    FROM (\n"
    "        SELECT transaction_log.payload, transaction_log.branch_id,\n"
    "               ROW_NUMBER() OVER (\n"
    "                   PARTITION BY transaction_log.entity_id, transaction_log.branch_id\n"
    "                   ORDER BY transaction_log.seq_id DESC\n"
    "               ) AS rn\n"
    "        FROM transaction_log{}\n"
    "        WHERE transaction_log.table_name = 'links'\n"
    "          AND transaction_log.recorded_at <= ?{}{}\n"
    "    ) WHERE rn = 1\n"
    ")";
constexpr std::string_view kAtTxLineageJoin = "\n        JOIN lineage{} g ON g.branch_id = transaction_log.branch_id";
constexpr std::string_view kAtTxWithinCutoff =
    "\n          AND (g.cutoff IS NULL OR transaction_log.recorded_at <= g.cutoff)";
// The unary plus keeps SQLite off an index on the lineage column, which would trade
// the fold's partition index for a scan of one lineage's rows.
constexpr std::string_view kAtTxRootLineage = "\n          AND +transaction_log.branch_id = ?{}";
// For branch_idx 4 this becomes " AND +l.branch_id = ?4".
constexpr std::string_view kRootFilter = " AND +l.branch_id = ?{}";
constexpr std::string_view kAndKey = " AND {}";

constexpr std::string_view kLinksAtTxSource = "links_at_tx{}";
constexpr std::string_view kLinksCutSource = "links_cut{}";
constexpr std::string_view kVisibleSource = "visible{}";
constexpr std::string_view kLinksCurrent = "links_current";

constexpr std::string_view kWithClause = "WITH RECURSIVE {}\n";
constexpr std::string_view kPreludeEntry = "{},\n";

// Decimal text of a parameter index, so it can be spliced into a "?{}" placeholder.
std::string num(unsigned n) { return fmt::format("{}", n); }

// Forked shapes join the lineage table, so only they may test g.cutoff. Root instead restricts the
// fold to its lineage parameter. Single adds neither, so the fold keeps the newest version on
// every lineage.
std::string links_at_tx_cte(const LowerRequest& r) {
  std::string join, condition;
  switch (r.shape) {
    case LineageShape::Forked:
      join = fill(kAtTxLineageJoin, {r.suffix});
      condition = std::string(kAtTxWithinCutoff);
      break;
    case LineageShape::Root:
      condition = fill(kAtTxRootLineage, {num(r.branch_idx)});
      break;
    case LineageShape::Single:
      break;
  }
  return fill(kLinksAtTxCte, {r.suffix, join, num(r.recorded_idx), condition});
}

// Without an edge key the properties slot is filled with an empty text, so neither the output list
// nor the inner select names a properties column.
std::string visible_cte(const LowerRequest& r, std::string_view base) {
  bool keyed = r.edge_key.has_value();
  return fill(kVisibleCte, {r.suffix, keyed ? kPropertiesColumn : std::string_view(),
                            keyed ? kVisibleColumnsKeyed : kVisibleColumns, base});
}

// Empty when no edge key is set, so callers can append it unconditionally after other filters.
std::string key_filter(const LowerRequest& r) {
  return r.edge_key ? fill(kAndKey, {lineage::key_expression("l", *r.edge_key)}) : std::string();
}

}  // namespace

// An empty prelude yields no WITH clause at all, so a shape needing no CTEs reads straight from
// links_current.
std::string Lowered::with_clause() const {
  if (prelude.empty()) return {};
  return fill(kWithClause, {fmt::format("{}", fmt::join(prelude, ",\n"))});
}

// Each entry ends in a comma, so the caller must already have opened a WITH and must follow these
// entries with at least one CTE of its own.
void Lowered::append_prelude(std::string& statement) const {
  for (const auto& cte : prelude) statement += fill(kPreludeEntry, {cte});
}

// The ancestry values are pushed first because the fold's lineage join and the visible CTE both
// read the lineage table they define.
Lowered lower(const LowerRequest& r) {
  Lowered out;
  if (r.shape == LineageShape::Forked) {
    out.prelude.push_back(lineage::ancestry_values(r.ancestors.size(), r.next_idx, r.suffix));
  }
  if (r.has_recorded) out.prelude.push_back(links_at_tx_cte(r));

  switch (r.shape) {
    case LineageShape::Forked: {
      std::string base;
      // At a past instant the nearest-lineage choice runs over the log fold; at the present it
      // runs over links_cut, which is pushed after churned.
      if (r.has_recorded) {
        base = fill(kLinksAtTxSource, {r.suffix});
      } else {
        out.prelude.push_back(lineage::churned_cte(r.suffix, r.edge_key));
        out.prelude.push_back(lineage::links_cut_cte(r.suffix, r.edge_key));
        base = fill(kLinksCutSource, {r.suffix});
      }
      out.prelude.push_back(visible_cte(r, base));
      out.source = fill(kVisibleSource, {r.suffix});
      break;
    }
    case LineageShape::Root:
      // No filter is needed here: the fold already keeps only the root lineage's rows.
      if (r.has_recorded) {
        out.source = fill(kLinksAtTxSource, {r.suffix});
      } else {
        out.source = std::string(kLinksCurrent);
        // For example, branch_idx 4 with an edge key gives " AND +l.branch_id = ?4 AND " followed
        // by the key expression over alias l.
        out.filter = fill(kRootFilter, {num(r.branch_idx)}) + key_filter(r);
      }
      break;
    case LineageShape::Single:
      // At a past instant Single reads the fold over every lineage, with no lineage filter.
      if (r.has_recorded) {
        out.source = fill(kLinksAtTxSource, {r.suffix});
      } else {
        out.source = std::string(kLinksCurrent);
        out.filter = key_filter(r);
      }
      break;
  }
  return out;
}

}  // namespace orlith::graph::plan
