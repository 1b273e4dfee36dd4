// The lineage CTE texts and the statements built on the lowering. The texts are fixed:
// walks, folds and the write actor's prepared statements all splice them, so a change
// of whitespace here changes every statement that carries them.
#include "graph/lineage_sql.h"

#include <fmt/format.h>

#include "graph/plan.h"
#include "util/template_fill.h"

namespace orlith::graph::lineage {

namespace {

using util::fill;

// The suffix names each lineage CTE apart, so one statement can carry two, as the diff does with
// _a and _b.
constexpr std::string_view kLineageCte = "lineage{}(branch_id, dist, cutoff) AS (VALUES {})";
// Three places per ancestor, bound by ancestry_params in the same name, dist, cutoff order.
constexpr std::string_view kLineageRow = "(?{}, ?{}, ?{})";

// With alias lc and the write key this reads "lc.source_id = ?1 AND lc.target_id = ?2 AND
// lc.edge_type = ?3": the alias argument is reused for the other two columns.
constexpr std::string_view kKeyExpression =
    "{}.source_id = ?{} AND {0}.target_id = ?{2} AND {0}.edge_type = ?{3}";

// The concatenated key must equal transaction_log.entity_id, or links_cut's join finds no history
// for it. A null cutoff marks the lineage itself, so its own current rows never churn; an
// ancestor's row churns once recorded after its cutoff.
constexpr std::string_view kChurnedCte =
    "churned{}(entity_id, branch_id, cutoff) AS (\n"
    "    SELECT lc.source_id || '|' || lc.target_id || '|' || lc.edge_type || '|' || lc.valid_from,\n"
    "           lc.branch_id, g.cutoff\n"
    "    FROM links_current lc\n"
    "    JOIN lineage{0} g ON g.branch_id = lc.branch_id\n"
    "    WHERE {}g.cutoff IS NOT NULL AND lc.recorded_at > g.cutoff\n"
    ")";
// The trailing AND lets the key restriction sit in front of the cutoff test, or vanish as empty
// text.
constexpr std::string_view kChurnedKey = "{} AND ";

// Example: main is an ancestor with cutoff T1 and one of its edges was rewritten at T3, after T1.
// Its current row fails the within test, but the key churned, so the second arm reads that key's
// newest 'links' log row on main recorded at or before T1, the version the fork inherited.
constexpr std::string_view kLinksCutCte =
    "links_cut{}(source_id, target_id, edge_type, valid_from, valid_to, weight{}, branch_id) AS (\n"
    "    SELECT lc.source_id, lc.target_id, lc.edge_type, lc.valid_from, lc.valid_to,\n"
    "           {}\n"
    "    FROM links_current lc\n"
    "    JOIN lineage{0} g ON g.branch_id = lc.branch_id\n"
    "    WHERE {3}\n"
    "    UNION ALL\n"
    "    SELECT json_extract(payload, '$.source_id'),\n"
    "           json_extract(payload, '$.target_id'),\n"
    "           json_extract(payload, '$.edge_type'),\n"
    "           json_extract(payload, '$.valid_from'),\n"
    "           json_extract(payload, '$.valid_to'),\n"
    "           json_extract(payload, '$.weight'),{}\n"
    "           branch_id\n"
    "    FROM (\n"
    "        SELECT transaction_log.payload, transaction_log.branch_id,\n"
    "               ROW_NUMBER() OVER (\n"
    "                   PARTITION BY transaction_log.entity_id, transaction_log.branch_id\n"
    "                   ORDER BY transaction_log.seq_id DESC\n"
    "               ) AS rn\n"
    "        FROM churned{0} k\n"
    "        -- CROSS JOIN keeps churned as the driving table: the write path runs this\n"
    "        -- statement once per asserted row, and its few churned keys must probe\n"
    "        -- transaction_log by entity, not let the planner scan the log and probe\n"
    "        -- churned for each of its rows.\n"
    "        CROSS JOIN transaction_log ON transaction_log.entity_id = k.entity_id\n"
    "                      AND transaction_log.branch_id = k.branch_id\n"
    "        WHERE transaction_log.table_name = 'links'\n"
    "          AND transaction_log.recorded_at <= k.cutoff\n"
    "    ) WHERE rn = 1\n"
    ")";
// This, kPropertiesColumn and kCutLoggedProperties are picked together by `key`: the column list
// and both UNION ALL arms must have the same count, so properties appear in all three or none.
constexpr std::string_view kCutColumnsKeyed = "lc.weight, lc.properties, lc.branch_id";
constexpr std::string_view kCutColumns = "lc.weight, lc.branch_id";
constexpr std::string_view kCutWithinKeyed = "{} AND (g.cutoff IS NULL OR lc.recorded_at <= g.cutoff)";
// A null cutoff is the lineage itself, whose current rows all count.
constexpr std::string_view kCutWithin = "g.cutoff IS NULL OR lc.recorded_at <= g.cutoff";
constexpr std::string_view kCutLoggedProperties = "\n           json_extract(payload, '$.properties'),";
constexpr std::string_view kPropertiesColumn = ", properties";

// The SELECT mirrors the column list: ?6 replaces valid_to, ?7 the stamp and ?5 the lineage, so a
// row believed through an ancestor is copied onto the writing lineage. No believed row starting at
// ?4 means no insert.
constexpr std::string_view kRetire =
    "{}INSERT INTO links (source_id, target_id, edge_type, valid_from, valid_to, weight, properties, "
    "recorded_at, branch_id) SELECT ?1, ?2, ?3, ?4, ?6, l.weight, l.properties, ?7, ?5 FROM {} l "
    "WHERE l.valid_from = ?4{}";
// The lineage column tells the guard an inherited row from the writing lineage's own.
constexpr std::string_view kOverlapCandidates =
    "{}SELECT l.valid_from, l.valid_to, l.branch_id FROM {} l WHERE l.valid_from <> ?4{}";
// A row missing from b shows as a null b.source_id after the LEFT JOIN; a present one is listed
// only when valid_to or weight differs. Both CTE lists come from the caller, and the lowerings'
// filters are not spliced.
constexpr std::string_view kDiff =
    "WITH RECURSIVE {},\n{}\nSELECT a.source_id, a.target_id, a.edge_type, a.valid_from, a.valid_to, "
    "a.weight, a.branch_id FROM {} a LEFT JOIN {} b ON b.source_id  = a.source_id AND b.target_id  = "
    "a.target_id AND b.edge_type  = a.edge_type AND b.valid_from = a.valid_from WHERE b.source_id IS "
    "NULL OR b.valid_to <> a.valid_to OR b.weight   <> a.weight ORDER BY a.source_id, a.target_id, "
    "a.edge_type, a.valid_from";

// The write path's parameter layout shared by retirement and overlap candidates.
constexpr EdgeKeyParams kWriteKey{1, 2, 3};
// Retirement and overlap both bind the key at ?1 to ?3 and the lineage at ?5, so one lowering
// request serves both statements.
constexpr unsigned kWriteBranchIdx = 5;

std::string num(unsigned n) { return fmt::format("{}", n); }

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

plan::Lowered lower_for_write(LineageShape shape, std::span<const Ancestor> ancestry,
                              unsigned next_idx) {
  plan::LowerRequest request;
  request.shape = shape;
  request.ancestors.assign(ancestry.begin(), ancestry.end());
  request.next_idx = next_idx;
  request.branch_idx = kWriteBranchIdx;
  request.edge_key = kWriteKey;
  return plan::lower(request);
}

// Forced to Forked even for a root, so each side always reads through its lineage CTE.
plan::Lowered lower_for_diff(std::span<const Ancestor> ancestry, std::string suffix,
                             unsigned next_idx, unsigned branch_idx) {
  plan::LowerRequest request;
  request.shape = LineageShape::Forked;
  request.suffix = std::move(suffix);
  request.ancestors.assign(ancestry.begin(), ancestry.end());
  request.next_idx = next_idx;
  request.branch_idx = branch_idx;
  return plan::lower(request);
}

}  // namespace

std::string key_expression(std::string_view alias, const EdgeKeyParams& key) {
  std::string s = num(key.source), t = num(key.target), e = num(key.edge_type);
  return fill(kKeyExpression, {alias, s, t, e});
}

std::vector<sqlite::Value> ancestry_params(std::span<const Ancestor> ancestry) {
  std::vector<sqlite::Value> values;
  values.reserve(ancestry.size() * 3);
  for (const auto& step : ancestry) {
    values.emplace_back(step.branch_id);
    // dist is unsigned 64-bit here but bound as a signed SQLite integer.
    values.emplace_back(static_cast<std::int64_t>(step.dist));
    if (step.cutoff) {
      values.emplace_back(*step.cutoff);
    } else {
      // The lineage itself binds NULL, which churned skips and links_cut treats as no limit.
      values.emplace_back(sqlite::Null{});
    }
  }
  return values;
}

// Example: count 2, first 8 and an empty suffix give "lineage(branch_id, dist, cutoff) AS (VALUES
// (?8, ?9, ?10), (?11, ?12, ?13))".
std::string ancestry_values(std::size_t count, unsigned first, std::string_view suffix) {
  std::vector<std::string> rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    unsigned base = first + static_cast<unsigned>(3 * i);
    std::string a = num(base), b = num(base + 1), c = num(base + 2);
    rows.push_back(fill(kLineageRow, {a, b, c}));
  }
  std::string values = joined(rows, ", ");
  return fill(kLineageCte, {suffix, values});
}

std::string churned_cte(std::string_view suffix, const std::optional<EdgeKeyParams>& key) {
  // With a key the churned set narrows to one edge key, which keeps the write path's CROSS JOIN
  // probing the log for few entities.
  std::string restrict_key = key ? fill(kChurnedKey, {key_expression("lc", *key)}) : std::string();
  return fill(kChurnedCte, {suffix, restrict_key});
}

std::string links_cut_cte(std::string_view suffix, const std::optional<EdgeKeyParams>& key) {
  std::string within = key ? fill(kCutWithinKeyed, {key_expression("lc", *key)}) : std::string(kCutWithin);
  return fill(kLinksCutCte, {suffix, key ? kPropertiesColumn : std::string_view(),
                             key ? kCutColumnsKeyed : kCutColumns, within,
                             key ? kCutLoggedProperties : std::string_view()});
}

std::string retire_from_resolved(LineageShape shape, std::span<const Ancestor> ancestry) {
  // Ancestry places start at ?8 because ?1 to ?7 are the retirement's own parameters.
  plan::Lowered lowered = lower_for_write(shape, ancestry, 8);
  return fill(kRetire, {lowered.with_clause(), lowered.source, lowered.filter});
}

std::string overlap_candidates_resolved(LineageShape shape, std::span<const Ancestor> ancestry) {
  // Ancestry places start at ?6, after the five the overlap query uses.
  plan::Lowered lowered = lower_for_write(shape, ancestry, 6);
  return fill(kOverlapCandidates, {lowered.with_clause(), lowered.source, lowered.filter});
}

std::string diff_sql(std::span<const Ancestor> a, std::span<const Ancestor> b) {
  plan::Lowered lowered_a = lower_for_diff(a, "_a", 3, 1);
  // b's places follow a's, three per step: with a two-step a, a binds ?3 to ?8 and b starts at ?9.
  // The names at ?1 and ?2 go in as each side's branch index.
  plan::Lowered lowered_b = lower_for_diff(b, "_b", 3 + 3 * static_cast<unsigned>(a.size()), 2);
  std::string ctes_a = joined(lowered_a.prelude, ",\n");
  std::string ctes_b = joined(lowered_b.prelude, ",\n");
  return fill(kDiff, {ctes_a, ctes_b, lowered_a.source, lowered_b.source});
}

}  // namespace orlith::graph::lineage
