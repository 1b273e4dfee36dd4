// The per-node link reads of a walk, one text per way a lineage is read. Each answers
// what the whole-ledger lowering answers, restricted to one source: the same newest
// version per logged key and lineage, the same nearest-lineage choice, the same filters
// applied after both.
#include "graph/neighbours.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "graph/lineage_sql.h"
#include "util/template_fill.h"

namespace orlith::graph::neighbours {

namespace {

using lineage::LineageShape;

constexpr unsigned kFirstAncestryIdx = 6;
constexpr std::string_view kMain = "main";

// The outer select: the walk's filters over whatever the lineage believes of ?1's links.
constexpr std::string_view kSelect =
    "{}SELECT l.target_id, l.edge_type, l.weight, l.valid_from, l.valid_to\n"
    "FROM {} l\n"
    "WHERE l.valid_from <= ?2 AND ?2 < l.valid_to\n"
    "  AND l.weight >= ?3{}";
constexpr std::string_view kCurrentFilter = " AND l.source_id = ?1";
// The unary plus keeps the lineage column out of index selection: the lineage index
// would scan every row of the lineage instead of the node's few.
constexpr std::string_view kCurrentRootFilter = " AND l.source_id = ?1 AND +l.branch_id = ?4";
constexpr std::string_view kLinksCurrent = "links_current";

// A node's slice of the log: its links' keys all begin "source|" (identifiers never hold
// a bar), so they form one range of the fold index; '}' is the character after '|'. The
// payload's own source is checked too, so a hand-written key cannot pass for another
// node's. The newest version per key and lineage is the one no later row (within the
// same bounds) supersedes. The unary plus keeps the time index, which would scan every
// row logged before the instant, out of the plan.
constexpr std::string_view kLoggedCte =
    "logged(target_id, edge_type, valid_from, valid_to, weight{}) AS (\n"
    "    SELECT json_extract(t.payload, '$.target_id'), json_extract(t.payload, '$.edge_type'),\n"
    "           json_extract(t.payload, '$.valid_from'), json_extract(t.payload, '$.valid_to'),\n"
    "           json_extract(t.payload, '$.weight'){}\n"
    "    FROM {}transaction_log t\n"
    "    WHERE t.table_name = 'links'\n"
    "      AND t.entity_id >= ?1 || '|' AND t.entity_id < ?1 || '}}'{}\n"
    "      AND +t.recorded_at <= ?5{}\n"
    "      AND json_extract(t.payload, '$.source_id') = ?1\n"
    "      AND NOT EXISTS (\n"
    "          SELECT 1 FROM transaction_log n\n"
    "          WHERE n.table_name = 'links' AND n.entity_id = t.entity_id AND n.branch_id = t.branch_id\n"
    "            AND n.seq_id > t.seq_id AND +n.recorded_at <= ?5{}\n"
    "      )\n"
    ")";
constexpr std::string_view kDistColumn = ", dist";
constexpr std::string_view kDistValue = ", g.dist";
constexpr std::string_view kLineageFrom = "lineage g\n    JOIN ";
constexpr std::string_view kLoggedOnLineage = " AND +t.branch_id = g.branch_id";
constexpr std::string_view kLoggedRoot = " AND +t.branch_id = ?4";
constexpr std::string_view kLoggedWithinCutoff = " AND (g.cutoff IS NULL OR +t.recorded_at <= g.cutoff)";
constexpr std::string_view kNewerWithinCutoff = " AND (g.cutoff IS NULL OR +n.recorded_at <= g.cutoff)";
constexpr std::string_view kLogged = "logged";

// A forked lineage's present: each ancestry lineage's current rows of the node recorded
// within its cutoff, and for the rows it rewrote after the cutoff the newest logged
// version at the cutoff. One pass over the node's current rows serves every lineage:
// the CROSS JOIN keeps those rows outside, so each is read once and matched against
// the few ancestry rows, and a rewritten row probes the log by its key.
constexpr std::string_view kCutCte =
    "cut(target_id, edge_type, valid_from, valid_to, weight, dist) AS (\n"
    "    SELECT CASE WHEN t.seq_id IS NULL THEN lc.target_id ELSE json_extract(t.payload, '$.target_id') END,\n"
    "           CASE WHEN t.seq_id IS NULL THEN lc.edge_type ELSE json_extract(t.payload, '$.edge_type') END,\n"
    "           CASE WHEN t.seq_id IS NULL THEN lc.valid_from ELSE json_extract(t.payload, '$.valid_from') END,\n"
    "           CASE WHEN t.seq_id IS NULL THEN lc.valid_to ELSE json_extract(t.payload, '$.valid_to') END,\n"
    "           CASE WHEN t.seq_id IS NULL THEN lc.weight ELSE json_extract(t.payload, '$.weight') END,\n"
    "           g.dist\n"
    "    FROM links_current lc\n"
    "    CROSS JOIN lineage g ON g.branch_id = lc.branch_id\n"
    "    LEFT JOIN transaction_log t ON g.cutoff IS NOT NULL AND lc.recorded_at > g.cutoff\n"
    "        AND t.table_name = 'links'\n"
    "        AND t.entity_id = lc.source_id || '|' || lc.target_id || '|' || lc.edge_type || '|' || lc.valid_from\n"
    "        AND t.branch_id = lc.branch_id AND +t.recorded_at <= g.cutoff\n"
    "        AND NOT EXISTS (\n"
    "            SELECT 1 FROM transaction_log n\n"
    "            WHERE n.table_name = 'links' AND n.entity_id = t.entity_id AND n.branch_id = t.branch_id\n"
    "              AND n.seq_id > t.seq_id AND +n.recorded_at <= g.cutoff\n"
    "        )\n"
    "    WHERE lc.source_id = ?1\n"
    "      AND (g.cutoff IS NULL OR lc.recorded_at <= g.cutoff OR t.seq_id IS NOT NULL)\n"
    ")";
constexpr std::string_view kCut = "cut";

// For every key and start, the row of the nearest lineage.
constexpr std::string_view kVisibleCte =
    "visible(target_id, edge_type, valid_from, valid_to, weight) AS (\n"
    "    SELECT target_id, edge_type, valid_from, valid_to, weight FROM (\n"
    "        SELECT b.target_id, b.edge_type, b.valid_from, b.valid_to, b.weight,\n"
    "               ROW_NUMBER() OVER (PARTITION BY b.target_id, b.edge_type, b.valid_from ORDER BY b.dist) AS rn\n"
    "        FROM {} b\n"
    "    ) WHERE rn = 1\n"
    ")";
constexpr std::string_view kVisible = "visible";

constexpr std::string_view kWith = "WITH {}\n";

std::string logged_cte(LineageShape shape) {
  const bool forked = shape == LineageShape::Forked;
  return util::fill(kLoggedCte, {forked ? kDistColumn : "", forked ? kDistValue : "", forked ? kLineageFrom : "",
                                 forked ? kLoggedOnLineage : "",
                                 forked                          ? kLoggedWithinCutoff
                                 : shape == LineageShape::Root ? kLoggedRoot
                                                               : "",
                                 forked ? kNewerWithinCutoff : ""});
}

std::string_view column_text(sqlite3_stmt* stmt, int i) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))};
}

}  // namespace

std::string statement(const builder::TraversalBuilder& walk, LineageShape shape,
                      std::span<const lineage::Ancestor> ancestors) {
  const bool recorded = walk.as_of_recorded().has_value();

  std::vector<std::string> ctes;
  std::string_view source;
  std::string_view filter;
  if (shape == LineageShape::Forked) {
    ctes.push_back(lineage::ancestry_values(ancestors.size(), kFirstAncestryIdx, ""));
    if (recorded) {
      ctes.push_back(logged_cte(shape));
      ctes.push_back(util::fill(kVisibleCte, {kLogged}));
    } else {
      ctes.push_back(std::string(kCutCte));
      ctes.push_back(util::fill(kVisibleCte, {kCut}));
    }
    source = kVisible;
  } else if (recorded) {
    ctes.push_back(logged_cte(shape));
    source = kLogged;
  } else {
    source = kLinksCurrent;
    filter = shape == LineageShape::Root ? kCurrentRootFilter : kCurrentFilter;
  }
  std::string with;
  if (!ctes.empty()) {
    std::string joined;
    for (const auto& cte : ctes) {
      if (!joined.empty()) joined += ",\n";
      joined += cte;
    }
    with = util::fill(kWith, {joined});
  }
  return util::fill(kSelect, {with, source, filter});
}

Result<NeighbourRead> NeighbourRead::prepare(sqlite::Connection& conn, const builder::TraversalBuilder& walk,
                                             const std::string& now, const lineage::Resolved& resolved,
                                             Columns columns) {
  auto stmt = conn.prepare(neighbours::statement(walk, resolved.shape, resolved.ancestry));
  if (!stmt) return std::unexpected(DbError(stmt.error()));
  std::vector<sqlite::Value> params;
  params.emplace_back(std::string());  // the node, bound per read
  params.emplace_back(walk.as_of_valid().value_or(now));
  params.emplace_back(walk.min_weight());
  params.emplace_back(walk.branch().value_or(std::string(kMain)));
  if (walk.as_of_recorded()) {
    params.emplace_back(*walk.as_of_recorded());
  } else {
    params.emplace_back(sqlite::Value{});
  }
  for (auto& value : lineage::ancestry_params(resolved.ancestry)) params.push_back(std::move(value));
  if (auto bound = stmt->bind_all(params); !bound) return std::unexpected(DbError(bound.error()));
  return NeighbourRead(std::move(*stmt), columns, TypeSet(walk.edge_types().begin(), walk.edge_types().end()));
}

Result<void> NeighbourRead::read(std::string_view node, std::vector<Link>& out) {
  out.clear();
  sqlite3_stmt* raw = stmt_.handle();
  // Reset keeps the other bindings; the node is bound without a copy and stays alive
  // for the statement's whole run.
  sqlite3_reset(raw);
  if (int rc = sqlite3_bind_text(raw, 1, node.data(), static_cast<int>(node.size()), SQLITE_STATIC);
      rc != SQLITE_OK) {
    return std::unexpected(DbError(sqlite::Error::capture(sqlite3_db_handle(raw))));
  }
  while (true) {
    auto more = stmt_.step();
    if (!more) {
      sqlite3_reset(raw);
      return std::unexpected(DbError(more.error()));
    }
    if (!*more) break;
    if (!types_.empty() && !(sqlite3_column_type(raw, 1) == SQLITE_TEXT && types_.contains(column_text(raw, 1)))) {
      continue;
    }
    Link link;
    if (columns_ == Columns::Targets) {
      // A walk row names its node as text, whatever the payload stored.
      const auto* text = sqlite3_column_text(raw, 0);
      if (text == nullptr) continue;
      link.target.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)));
      out.push_back(std::move(link));
      continue;
    }
    auto target = stmt_.text(0);
    if (!target) return std::unexpected(DbError(target.error()));
    auto edge_type = stmt_.text(1);
    if (!edge_type) return std::unexpected(DbError(edge_type.error()));
    auto weight = stmt_.real(2);
    if (!weight) return std::unexpected(DbError(weight.error()));
    auto valid_from = stmt_.text(3);
    if (!valid_from) return std::unexpected(DbError(valid_from.error()));
    auto valid_to = stmt_.text(4);
    if (!valid_to) return std::unexpected(DbError(valid_to.error()));
    out.push_back({std::move(*target), std::move(*edge_type), *weight, std::move(*valid_from), std::move(*valid_to)});
  }
  // Unbound before the node's text goes away; the statement holds no row meanwhile.
  sqlite3_reset(raw);
  return {};
}

}  // namespace orlith::graph::neighbours
