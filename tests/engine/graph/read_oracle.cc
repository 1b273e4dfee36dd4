// The reference statements and their parameter numbering. The texts are kept as
// written down for each read, the CTEs without the write path's edge key (no read here
// restricts itself to one key), and filled with the same placeholder rules.
#include "graph/read_oracle.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "graph/lineage.h"
#include "test_support.h"
#include "util/template_fill.h"

namespace orlith::testing::oracle {

namespace {

using graph::builder::TraversalBuilder;
using graph::lineage::Ancestor;
using graph::lineage::LineageShape;
using util::fill;

// ---- A lineage's belief --------------------------------------------------------------

constexpr std::string_view kLineage = "lineage{}(branch_id, dist, cutoff) AS (VALUES {})";
// One lineage row: name, distance and cutoff, numbered consecutively by lower.
constexpr std::string_view kLineageRow = "(?{}, ?{}, ?{})";

// The link keys whose current row on an ancestor was recorded after its fork instant.
constexpr std::string_view kChurned = R"sql(churned{0}(entity_id, branch_id, cutoff) AS (
    SELECT lc.source_id || '|' || lc.target_id || '|' || lc.edge_type || '|' || lc.valid_from,
           lc.branch_id, g.cutoff
    FROM links_current lc
    JOIN lineage{0} g ON g.branch_id = lc.branch_id
    WHERE g.cutoff IS NOT NULL AND lc.recorded_at > g.cutoff
))sql";

// Every ancestry lineage's rows as they stood at its fork instant: the current rows
// recorded within it, and for each churned key the newest version logged within it.
constexpr std::string_view kLinksCut = R"sql(links_cut{0}(source_id, target_id, edge_type, valid_from, valid_to, weight, branch_id) AS (
    SELECT lc.source_id, lc.target_id, lc.edge_type, lc.valid_from, lc.valid_to,
           lc.weight, lc.branch_id
    FROM links_current lc
    JOIN lineage{0} g ON g.branch_id = lc.branch_id
    WHERE g.cutoff IS NULL OR lc.recorded_at <= g.cutoff
    UNION ALL
    SELECT json_extract(payload, '$.source_id'),
           json_extract(payload, '$.target_id'),
           json_extract(payload, '$.edge_type'),
           json_extract(payload, '$.valid_from'),
           json_extract(payload, '$.valid_to'),
           json_extract(payload, '$.weight'),
           branch_id
    FROM (
        SELECT transaction_log.payload, transaction_log.branch_id,
               ROW_NUMBER() OVER (
                   PARTITION BY transaction_log.entity_id, transaction_log.branch_id
                   ORDER BY transaction_log.seq_id DESC
               ) AS rn
        FROM churned{0} k
        -- CROSS JOIN keeps churned as the driving table: the write path runs this
        -- statement once per asserted row, and its few churned keys must probe the
        -- log by entity rather than have the planner scan the log and probe
        -- churned for each of its rows.
        CROSS JOIN transaction_log ON transaction_log.entity_id = k.entity_id
                      AND transaction_log.branch_id = k.branch_id
        WHERE transaction_log.table_name = 'links'
          AND transaction_log.recorded_at <= k.cutoff
    ) WHERE rn = 1
))sql";

// For every key and start, the row of the nearest lineage.
constexpr std::string_view kVisible = R"sql(visible{0}(source_id, target_id, edge_type, valid_from, valid_to, weight, branch_id) AS (
    SELECT source_id, target_id, edge_type, valid_from, valid_to, weight, branch_id FROM (
        SELECT l.source_id, l.target_id, l.edge_type, l.valid_from, l.valid_to, l.weight,
               l.branch_id,
               ROW_NUMBER() OVER (
                   PARTITION BY l.source_id, l.target_id, l.edge_type, l.valid_from
                   ORDER BY g.dist
               ) AS rn
        FROM {1} l
        JOIN lineage{0} g ON g.branch_id = l.branch_id
    ) WHERE rn = 1
))sql";

// The belief at a past recorded instant, folded from the logged link payloads.
constexpr std::string_view kLinksAtTx = R"sql(links_at_tx{}(source_id, target_id, edge_type, valid_from, valid_to, weight, branch_id) AS MATERIALIZED (
    SELECT json_extract(payload, '$.source_id'),
           json_extract(payload, '$.target_id'),
           json_extract(payload, '$.edge_type'),
           json_extract(payload, '$.valid_from'),
           json_extract(payload, '$.valid_to'),
           json_extract(payload, '$.weight'),
           branch_id
    FROM (
        SELECT transaction_log.payload, transaction_log.branch_id,
               ROW_NUMBER() OVER (
                   PARTITION BY transaction_log.entity_id, transaction_log.branch_id
                   ORDER BY transaction_log.seq_id DESC
               ) AS rn
        FROM transaction_log{}
        WHERE transaction_log.table_name = 'links'
          AND transaction_log.recorded_at <= ?{}{}
    ) WHERE rn = 1
))sql";
// The forked fold joins lineage so that each logged row can be held to its own lineage's cutoff,
// and rows of lineages outside the ancestry drop out.
constexpr std::string_view kAtTxForkedJoin = "\n        JOIN lineage{} g ON g.branch_id = transaction_log.branch_id";
constexpr std::string_view kAtTxForkedCondition =
    "\n          AND (g.cutoff IS NULL OR transaction_log.recorded_at <= g.cutoff)";
// Restricts a Root past read to the named lineage inside the fold, so the fold needs no outer
// filter.
constexpr std::string_view kAtTxRootCondition = "\n          AND +transaction_log.branch_id = ?{}";
// The live Root read's branch condition, appended to the caller's WHERE; the unary plus keeps it
// from driving an index.
constexpr std::string_view kRootFilter = " AND +l.branch_id = ?{}";

// What a read plugs in: the CTEs to place after WITH RECURSIVE, in order, the relation to read
// from as l, and any text to append to its WHERE.
struct Lowering {
  std::vector<std::string> prelude;
  std::string source;
  std::string filter;
};

// Only the number of ancestry steps is needed because lower emits placeholders, not values. suffix
// is appended to each CTE name so two lineages can share one statement, as in diff.
struct LowerAt {
  LineageShape shape = LineageShape::Single;
  std::size_t ancestors = 0;
  bool has_recorded = false;
  unsigned recorded_idx = 0;
  unsigned branch_idx = 0;
  unsigned next_idx = 0;
  std::string suffix;
};

std::string num(unsigned n) { return fmt::format("{}", n); }

// Emits lineage first when forked, then the log fold if a recorded instant is given, then churned
// and links_cut for a live forked read, then visible. With two steps and next_idx 6 the lineage
// values read "(?6, ?7, ?8), (?9, ?10, ?11)".
Lowering lower(const LowerAt& r) {
  Lowering out;
  const std::string_view suffix = r.suffix;
  if (r.shape == LineageShape::Forked) {
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < r.ancestors; ++i) {
      const unsigned first = r.next_idx + 3 * static_cast<unsigned>(i);
      rows.push_back(fill(kLineageRow, {num(first), num(first + 1), num(first + 2)}));
    }
    out.prelude.push_back(fill(kLineage, {suffix, fmt::format("{}", fmt::join(rows, ", "))}));
  }
  // The fold's extras depend on shape: Forked joins lineage and checks cutoffs, Root pins the
  // branch, Single adds nothing.
  if (r.has_recorded) {
    std::string join, condition;
    if (r.shape == LineageShape::Forked) {
      join = fill(kAtTxForkedJoin, {suffix});
      condition = kAtTxForkedCondition;
    } else if (r.shape == LineageShape::Root) {
      condition = fill(kAtTxRootCondition, {num(r.branch_idx)});
    }
    out.prelude.push_back(fill(kLinksAtTx, {suffix, join, num(r.recorded_idx), condition}));
  }
  const std::string at_tx = "links_at_tx" + r.suffix;
  switch (r.shape) {
    case LineageShape::Forked: {
      std::string base = at_tx;
      // A past read already respects each cutoff in the fold, so visible ranks the fold; a live
      // read must first rebuild each ancestor as at its cut.
      if (!r.has_recorded) {
        out.prelude.push_back(fill(kChurned, {suffix}));
        out.prelude.push_back(fill(kLinksCut, {suffix}));
        base = "links_cut" + r.suffix;
      }
      out.prelude.push_back(fill(kVisible, {suffix, base}));
      out.source = "visible" + r.suffix;
      break;
    }
    case LineageShape::Root:
      // Root reads the fold when a recorded instant is set, and otherwise links_current with the
      // branch filter; Single never filters.
      out.source = r.has_recorded ? at_tx : "links_current";
      if (!r.has_recorded) out.filter = fill(kRootFilter, {num(r.branch_idx)});
      break;
    case LineageShape::Single:
      out.source = r.has_recorded ? at_tx : "links_current";
      break;
  }
  return out;
}

// Binds three values per step in ancestry order, matching the numbering lower gave each step.
void append_ancestry(std::vector<sqlite::Value>& params, const std::vector<Ancestor>& ancestry) {
  for (const auto& step : ancestry) {
    params.emplace_back(step.branch_id);
    params.emplace_back(static_cast<std::int64_t>(step.dist));
    params.emplace_back(step.cutoff ? sqlite::Value(*step.cutoff) : sqlite::Value(sqlite::Null{}));
  }
}

// Prepares and binds in one step, failing the test on any error.
sqlite::Statement prepared(sqlite::Connection& conn, const std::string& sql, const std::vector<sqlite::Value>& params) {
  auto stmt = ORLITH_ASSERT_OK(conn.prepare(sql));
  ORLITH_ASSERT_OK(stmt.bind_all(params));
  return stmt;
}

// ---- The walk ------------------------------------------------------------------------

constexpr std::string_view kWalkCte = R"sql(
WITH RECURSIVE {}walk(node_id, depth) AS (
SELECT ?1, 0
UNION
SELECT l.target_id, w.depth + 1
FROM walk w
JOIN {} l ON l.source_id = w.node_id
WHERE w.depth < ?2
AND l.valid_from <= ?3 AND ?3 < l.valid_to
AND l.weight >= ?4{}
{}{}
))sql";
constexpr std::string_view kEdgeTypes = " AND l.edge_type IN ({})";
constexpr std::string_view kWalkLimit = "\nLIMIT ?{}";

// Keeps each reached node once, whatever depths it was reached at, and drops retired concepts.
constexpr std::string_view kWalkIds = R"sql(
SELECT DISTINCT w.node_id
FROM walk w JOIN concepts c ON c.id = w.node_id
WHERE c.retired = 0
ORDER BY w.node_id;)sql";
// Every row carries the count of walk rows, retired nodes included. The LEFT JOIN on 1 = 1 still
// returns one row, with a NULL id, when no live node was reached, so the count is never lost.
constexpr std::string_view kWalkIdsLimited = R"sql(
SELECT r.n, w.node_id
FROM (SELECT COUNT(*) AS n FROM walk) r
LEFT JOIN (
SELECT DISTINCT w.node_id AS node_id
FROM walk w JOIN concepts c ON c.id = w.node_id
WHERE c.retired = 0
) w ON 1 = 1
ORDER BY w.node_id;)sql";

// The walk's edges: the filters again, so that only qualifying edges land.
constexpr std::string_view kSubgraphEdges = R"sql(
SELECT DISTINCT l.source_id, l.target_id, l.edge_type, l.weight, l.valid_from, l.valid_to
FROM walk w
JOIN {} l ON l.source_id = w.node_id
WHERE l.valid_from <= ?3 AND ?3 < l.valid_to
AND l.weight >= ?4{}
{}
ORDER BY l.source_id, l.target_id, l.edge_type)sql";

constexpr std::string_view kNodeText =
    "SELECT id, title, content, embedding_model, valid_from, valid_to FROM concepts WHERE retired = 0 AND id IN ({})";

// A walk's statement head and its parameters.
struct WalkStatement {
  std::string cte;
  std::string source;
  std::string filter;
  std::string edge_types;
  std::vector<sqlite::Value> params;
};

// Numbering: ?1..?4 are start, depth, valid instant and weight; ?5 is the lineage name unless
// Single; then the recorded instant, edge types, limit and ancestry. A forked walk with a recorded
// instant, two types and a limit puts recorded at ?6, types at ?7 and ?8, limit at ?9 and ancestry
// from ?10.
WalkStatement walk_statement(sqlite::Connection& conn, const TraversalBuilder& b, const std::string& now) {
  const auto resolved = ORLITH_ASSERT_OK(graph::lineage::resolve_for(conn, b.branch()));
  const bool single = resolved.shape == LineageShape::Single;
  // Single binds no lineage name, so its recorded instant moves up to ?5.
  const unsigned recorded_idx = single ? 5 : 6;
  const unsigned first_type = recorded_idx + (b.as_of_recorded() ? 1 : 0);
  const unsigned limit_idx = first_type + static_cast<unsigned>(b.edge_types().size());
  const Lowering low = lower({.shape = resolved.shape,
                              .ancestors = resolved.ancestry.size(),
                              .has_recorded = b.as_of_recorded().has_value(),
                              .recorded_idx = recorded_idx,
                              .branch_idx = 5,
                              .next_idx = limit_idx + (b.limit() ? 1 : 0),
                              .suffix = ""});
  WalkStatement out;
  std::string prelude;
  for (const auto& cte : low.prelude) prelude += cte + ",\n";
  if (!b.edge_types().empty()) {
    std::vector<std::string> numbers;
    for (unsigned i = 0; i < b.edge_types().size(); ++i) numbers.push_back(fmt::format("?{}", first_type + i));
    out.edge_types = fill(kEdgeTypes, {fmt::format("{}", fmt::join(numbers, ", "))});
  }
  const std::string limit = b.limit() ? fill(kWalkLimit, {num(limit_idx)}) : std::string();
  out.cte = fill(kWalkCte, {prelude, low.source, low.filter, out.edge_types, limit});
  out.source = low.source;
  out.filter = low.filter;

  // The valid instant falls back to the caller's now when the builder gives none.
  out.params = {b.start(), static_cast<std::int64_t>(b.max_depth()), b.as_of_valid().value_or(now), b.min_weight()};
  // A non-Single read without a named lineage binds "main".
  if (!single) out.params.emplace_back(b.branch().value_or("main"));
  if (b.as_of_recorded()) out.params.emplace_back(*b.as_of_recorded());
  for (const auto& type : b.edge_types()) out.params.emplace_back(type);
  if (b.limit()) out.params.emplace_back(static_cast<std::int64_t>(*b.limit()));
  append_ancestry(out.params, resolved.ancestry);
  return out;
}

}  // namespace

// Unlimited, each row is a node id. Limited, column 0 is the walk's row count and column 1 an id
// that may be NULL.
Walk walk(sqlite::Connection& conn, const TraversalBuilder& b, const std::string& now) {
  const WalkStatement head = walk_statement(conn, b, now);
  auto stmt = prepared(conn, head.cte + std::string(b.limit() ? kWalkIdsLimited : kWalkIds), head.params);
  Walk out;
  std::int64_t rows = 0;
  while (ORLITH_ASSERT_OK(stmt.step())) {
    if (!b.limit()) {
      out.ids.push_back(ORLITH_ASSERT_OK(stmt.text(0)));
      continue;
    }
    rows = ORLITH_ASSERT_OK(stmt.int64(0));
    if (auto id = ORLITH_ASSERT_OK(stmt.optional_text(1))) out.ids.push_back(*id);
  }
  // Truncated when the walk produced at least as many rows as the limit; an unlimited walk is
  // never truncated.
  out.truncated = b.limit() && static_cast<std::uint64_t>(rows) >= *b.limit();
  return out;
}

// Collects the walk's qualifying edges, then loads every node they touch plus the start, and
// finally drops edges whose endpoints did not load.
Subgraph subgraph(sqlite::Connection& conn, const TraversalBuilder& b, const std::string& now) {
  const WalkStatement head = walk_statement(conn, b, now);
  auto stmt = prepared(conn, head.cte + fill(kSubgraphEdges, {head.source, head.filter, head.edge_types}),
                       head.params);
  Subgraph out;
  std::vector<std::string> ids{b.start()};
  while (ORLITH_ASSERT_OK(stmt.step())) {
    SubgraphEdge e{ORLITH_ASSERT_OK(stmt.text(0)), ORLITH_ASSERT_OK(stmt.text(1)), ORLITH_ASSERT_OK(stmt.text(2)),
                   ORLITH_ASSERT_OK(stmt.text(4)), ORLITH_ASSERT_OK(stmt.text(5)), ORLITH_ASSERT_OK(stmt.real(3))};
    ids.push_back(e.source);
    ids.push_back(e.target);
    out.edges.push_back(std::move(e));
  }
  // Rows come back ordered by key only, so the edges are also sorted by the type's own ordering.
  std::stable_sort(out.edges.begin(), out.edges.end());

  // Duplicates are removed before numbering so each id gets one placeholder, ?1..?n.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::string> numbers;
  std::vector<sqlite::Value> params;
  for (const auto& id : ids) {
    numbers.push_back(fmt::format("?{}", numbers.size() + 1));
    params.emplace_back(id);
  }
  auto nodes = prepared(conn, fill(kNodeText, {fmt::format("{}", fmt::join(numbers, ", "))}), params);
  while (ORLITH_ASSERT_OK(nodes.step())) {
    SubgraphNode n;
    n.id = ORLITH_ASSERT_OK(nodes.text(0));
    n.title = ORLITH_ASSERT_OK(nodes.text(1));
    // Content is filled only on request, and only when the stored value is text; otherwise it
    // stays unset.
    if (b.content()) {
      if (auto value = nodes.value(2); auto* text = std::get_if<std::string>(&value)) n.content = *text;
    }
    n.embedding_model = ORLITH_ASSERT_OK(nodes.optional_text(3));
    n.valid_from = ORLITH_ASSERT_OK(nodes.text(4));
    n.valid_to = ORLITH_ASSERT_OK(nodes.text(5));
    out.nodes.push_back(std::move(n));
  }
  // The IN query has no ORDER BY, so nodes are sorted by id here.
  std::sort(out.nodes.begin(), out.nodes.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  std::set<std::string> hydrated;
  for (const auto& n : out.nodes) hydrated.insert(n.id);
  auto is_node = [&](const std::string& id) { return hydrated.contains(id); };
  // Retired or absent concepts do not load, and any edge that touches one is removed.
  std::erase_if(out.edges, [&](const SubgraphEdge& e) { return !is_node(e.source) || !is_node(e.target); });
  return out;
}

// ---- Edges by read plan and the diff -------------------------------------------------

namespace {

// ?1 is the valid instant; the limit is written into the text as a literal rather than bound.
constexpr std::string_view kEdgesAt =
    "{}SELECT l.source_id, l.target_id, l.edge_type, l.valid_from, l.valid_to, l.branch_id FROM {} l WHERE "
    "l.valid_from <= ?1 AND ?1 < l.valid_to{}{}";
constexpr std::string_view kEdgesLimit = " LIMIT {}";
constexpr std::string_view kWith = "WITH RECURSIVE {}\n";

constexpr std::string_view kDiff =
    "WITH RECURSIVE {},\n{}\nSELECT a.source_id, a.target_id, a.edge_type, a.valid_from, a.valid_to, a.weight, "
    "a.branch_id FROM {} a LEFT JOIN {} b ON b.source_id  = a.source_id AND b.target_id  = a.target_id AND "
    "b.edge_type  = a.edge_type AND b.valid_from = a.valid_from WHERE b.source_id IS NULL OR b.valid_to <> "
    "a.valid_to OR b.weight   <> a.weight ORDER BY a.source_id, a.target_id, a.edge_type, a.valid_from";

std::string joined(const std::vector<std::string>& ctes) { return fmt::format("{}", fmt::join(ctes, ",\n")); }

}  // namespace

// Numbering: ?1 valid instant, ?2 the lineage name unless Single, then the recorded instant, then
// ancestry. A forked past read binds the name at ?2, recorded at ?3 and ancestry from ?4; a Single
// past read binds recorded at ?2.
std::vector<temporal::replay::EdgeBelief> edges_at(sqlite::Connection& conn, const std::optional<std::string>& branch,
                                                   const std::string& valid,
                                                   const std::optional<std::string>& recorded,
                                                   std::optional<std::uint64_t> limit) {
  const auto resolved = ORLITH_ASSERT_OK(graph::lineage::resolve_for(conn, branch));
  const bool single = resolved.shape == LineageShape::Single;
  const unsigned recorded_idx = single ? 2 : 3;
  const Lowering low = lower({.shape = resolved.shape,
                              .ancestors = resolved.ancestry.size(),
                              .has_recorded = recorded.has_value(),
                              .recorded_idx = recorded_idx,
                              .branch_idx = 2,
                              .next_idx = recorded_idx + (recorded ? 1 : 0),
                              .suffix = ""});
  // With no CTEs the statement starts at SELECT, with no WITH.
  const std::string with = low.prelude.empty() ? std::string() : fill(kWith, {joined(low.prelude)});
  const std::string limit_text = limit ? fill(kEdgesLimit, {fmt::format("{}", *limit)}) : std::string();

  std::vector<sqlite::Value> params{valid};
  if (!single) params.emplace_back(branch.value_or("main"));
  if (recorded) params.emplace_back(*recorded);
  append_ancestry(params, resolved.ancestry);
  auto stmt = prepared(conn, fill(kEdgesAt, {with, low.source, low.filter, limit_text}), params);
  std::vector<temporal::replay::EdgeBelief> out;
  while (ORLITH_ASSERT_OK(stmt.step())) {
    out.push_back({ORLITH_ASSERT_OK(stmt.text(0)), ORLITH_ASSERT_OK(stmt.text(1)), ORLITH_ASSERT_OK(stmt.text(2)),
                   ORLITH_ASSERT_OK(stmt.text(3)), ORLITH_ASSERT_OK(stmt.text(4)), ORLITH_ASSERT_OK(stmt.text(5))});
  }
  return out;
}

// A Single lineage yields no differences. Otherwise both sides are lowered as Forked with their
// own suffixes; a root's ancestry is its own step with no cutoff, so all of its current rows
// count.
std::vector<branch::Divergence> diff(sqlite::Connection& conn, const std::string& a, const std::string& b) {
  const auto lineages = ORLITH_ASSERT_OK(graph::lineage::Lineages::load(conn));
  if (ORLITH_ASSERT_OK(lineages.shape(a)) == LineageShape::Single) return {};
  const auto ancestry_a = lineages.ancestry(a);
  const auto ancestry_b = lineages.ancestry(b);
  auto forked = [](const std::vector<Ancestor>& ancestry, std::string suffix, unsigned next_idx,
                   unsigned branch_idx) {
    return lower({.shape = LineageShape::Forked,
                  .ancestors = ancestry.size(),
                  .branch_idx = branch_idx,
                  .next_idx = next_idx,
                  .suffix = std::move(suffix)});
  };
  // The two names take ?1 and ?2, so the first ancestry starts at ?3.
  const Lowering low_a = forked(ancestry_a, "_a", 3, 1);
  // The second ancestry continues after the first: with two steps for a, b's rows start at ?9.
  const Lowering low_b = forked(ancestry_b, "_b", 3 + 3 * static_cast<unsigned>(ancestry_a.size()), 2);

  // Values are bound in the same order the two lowerings numbered them: names, then a's steps,
  // then b's.
  std::vector<sqlite::Value> params{a, b};
  append_ancestry(params, ancestry_a);
  append_ancestry(params, ancestry_b);
  auto stmt = prepared(conn, fill(kDiff, {joined(low_a.prelude), joined(low_b.prelude), low_a.source, low_b.source}),
                       params);
  std::vector<branch::Divergence> out;
  while (ORLITH_ASSERT_OK(stmt.step())) {
    out.push_back({ORLITH_ASSERT_OK(stmt.text(0)), ORLITH_ASSERT_OK(stmt.text(1)), ORLITH_ASSERT_OK(stmt.text(2)),
                   ORLITH_ASSERT_OK(stmt.text(3)), ORLITH_ASSERT_OK(stmt.text(4)), ORLITH_ASSERT_OK(stmt.real(5)),
                   ORLITH_ASSERT_OK(stmt.text(6))});
  }
  return out;
}

}  // namespace orlith::testing::oracle
