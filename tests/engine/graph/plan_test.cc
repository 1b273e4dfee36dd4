// The lowered SQL, as golden text: the statements are spliced into walks, folds and
// prepared writes, so their exact text and parameter numbering are a contract.
#include "graph/plan.h"

#include <gtest/gtest.h>

#include <sstream>

#include "graph/lineage_sql.h"

namespace orlith::graph::plan {
namespace {

using lineage::Ancestor;
using lineage::EdgeKeyParams;
using lineage::LineageShape;

// Two ancestry steps: b1 itself with no cutoff and main at distance 1 cut at its fork instant;
// lowering gives each step three placeholders.
const std::vector<Ancestor> kTwoSteps{{"b1", 0, std::nullopt}, {"main", 1, "2024-03-01T10:00:00.000000Z"}};

// The links_cut CTE carries a four-line SQL comment whose wording is free; golden texts
// compare everything else, and this checks the comment's shape and removes it.
std::string without_comment(const std::string& sql) {
  // Drops every line that starts with eight spaces and "-- " and rejoins the rest with '\n', with
  // no trailing newline. Each links_cut carries a four-line comment, so the dropped count must be
  // a multiple of four; a diff with two links_cut CTEs drops eight.
  std::istringstream in(sql);
  std::string line, out;
  int comments = 0;
  bool first = true;
  while (std::getline(in, line)) {
    if (line.starts_with("        -- ")) {
      ++comments;
      continue;
    }
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  EXPECT_EQ(comments % 4, 0) << sql;
  return out;
}

// The keyed links_cut as it reads after without_comment. It differs from the read form in carrying
// properties and in ANDing the edge key ?1..?3 with a parenthesised cutoff test, so the key binds
// on both halves of the OR.
const char* kLinksCutKeyed = R"(links_cut(source_id, target_id, edge_type, valid_from, valid_to, weight, properties, branch_id) AS (
    SELECT lc.source_id, lc.target_id, lc.edge_type, lc.valid_from, lc.valid_to,
           lc.weight, lc.properties, lc.branch_id
    FROM links_current lc
    JOIN lineage g ON g.branch_id = lc.branch_id
    WHERE lc.source_id = ?1 AND lc.target_id = ?2 AND lc.edge_type = ?3 AND (g.cutoff IS NULL OR lc.recorded_at <= g.cutoff)
    UNION ALL
    SELECT json_extract(payload, '$.source_id'),
           json_extract(payload, '$.target_id'),
           json_extract(payload, '$.edge_type'),
           json_extract(payload, '$.valid_from'),
           json_extract(payload, '$.valid_to'),
           json_extract(payload, '$.weight'),
           json_extract(payload, '$.properties'),
           branch_id
    FROM (
        SELECT transaction_log.payload, transaction_log.branch_id,
               ROW_NUMBER() OVER (
                   PARTITION BY transaction_log.entity_id, transaction_log.branch_id
                   ORDER BY transaction_log.seq_id DESC
               ) AS rn
        FROM churned k
        CROSS JOIN transaction_log ON transaction_log.entity_id = k.entity_id
                      AND transaction_log.branch_id = k.branch_id
        WHERE transaction_log.table_name = 'links'
          AND transaction_log.recorded_at <= k.cutoff
    ) WHERE rn = 1
))";

TEST(Lower, SingleAndRoot) {
  // A default request is Single with no recorded instant: no prelude, the raw links_current table,
  // and an empty filter and WITH clause, so callers can prefix and append them unconditionally.
  Lowered single = lower({});
  EXPECT_TRUE(single.prelude.empty());
  EXPECT_EQ(single.source, "links_current");
  EXPECT_EQ(single.filter, "");
  EXPECT_EQ(single.with_clause(), "");

  LowerRequest keyed;
  keyed.edge_key = EdgeKeyParams{1, 2, 3};
  // With an edge key the filter pins source, target and type to the given placeholder numbers.
  EXPECT_EQ(lower(keyed).filter, " AND l.source_id = ?1 AND l.target_id = ?2 AND l.edge_type = ?3");

  LowerRequest root;
  root.shape = LineageShape::Root;
  root.branch_idx = 5;
  root.edge_key = EdgeKeyParams{1, 2, 3};
  Lowered r = lower(root);
  EXPECT_TRUE(r.prelude.empty());
  EXPECT_EQ(r.source, "links_current");
  // Root puts the branch condition before the key. The unary plus on l.branch_id keeps SQLite from
  // using an index for that term.
  EXPECT_EQ(r.filter, " AND +l.branch_id = ?5 AND l.source_id = ?1 AND l.target_id = ?2 AND l.edge_type = ?3");
}

// With next_idx 6 and two steps the lineage rows number ?6..?8 and ?9..?11, three per step. The
// live forked read needs four CTEs in order: lineage, churned, links_cut, then visible as the
// source.
TEST(Lower, ForkedLiveRead) {
  LowerRequest req;
  req.shape = LineageShape::Forked;
  req.ancestors = kTwoSteps;
  req.next_idx = 6;
  Lowered l = lower(req);
  ASSERT_EQ(l.prelude.size(), 4u);
  EXPECT_EQ(l.prelude[0], "lineage(branch_id, dist, cutoff) AS (VALUES (?6, ?7, ?8), (?9, ?10, ?11))");
  // The read form of churned has no edge key: every key on a cut ancestor recorded after the
  // cutoff counts as churned.
  EXPECT_EQ(l.prelude[1], R"(churned(entity_id, branch_id, cutoff) AS (
    SELECT lc.source_id || '|' || lc.target_id || '|' || lc.edge_type || '|' || lc.valid_from,
           lc.branch_id, g.cutoff
    FROM links_current lc
    JOIN lineage g ON g.branch_id = lc.branch_id
    WHERE g.cutoff IS NOT NULL AND lc.recorded_at > g.cutoff
))");
  // Only the head of links_cut is compared exactly because its log half carries the free-wording
  // comment.
  EXPECT_TRUE(l.prelude[2].starts_with(
      "links_cut(source_id, target_id, edge_type, valid_from, valid_to, weight, branch_id) AS (\n"
      "    SELECT lc.source_id, lc.target_id, lc.edge_type, lc.valid_from, lc.valid_to,\n"
      "           lc.weight, lc.branch_id\n"
      "    FROM links_current lc\n"
      "    JOIN lineage g ON g.branch_id = lc.branch_id\n"
      "    WHERE g.cutoff IS NULL OR lc.recorded_at <= g.cutoff\n"))
      << l.prelude[2];
  // The log half of the read form ends with weight and branch_id and carries no properties.
  EXPECT_NE(l.prelude[2].find("json_extract(payload, '$.weight'),\n           branch_id\n"), std::string::npos);
  // visible keeps, for each key and start, the row from the lineage with the smallest dist, so a
  // lineage's own rows hide its ancestors'.
  EXPECT_EQ(l.prelude[3], R"(visible(source_id, target_id, edge_type, valid_from, valid_to, weight, branch_id) AS (
    SELECT source_id, target_id, edge_type, valid_from, valid_to, weight, branch_id FROM (
        SELECT l.source_id, l.target_id, l.edge_type, l.valid_from, l.valid_to, l.weight,
               l.branch_id,
               ROW_NUMBER() OVER (
                   PARTITION BY l.source_id, l.target_id, l.edge_type, l.valid_from
                   ORDER BY g.dist
               ) AS rn
        FROM links_cut l
        JOIN lineage g ON g.branch_id = l.branch_id
    ) WHERE rn = 1
))");
  EXPECT_EQ(l.source, "visible");
  EXPECT_EQ(l.filter, "");

  // append_prelude ends every CTE, the last included, with ",\n" so a caller can add its own CTE
  // after it; with_clause joins them with ",\n", prefixes WITH RECURSIVE and ends with a bare
  // newline.
  std::string built;
  l.append_prelude(built);
  EXPECT_EQ(built, l.prelude[0] + ",\n" + l.prelude[1] + ",\n" + l.prelude[2] + ",\n" + l.prelude[3] + ",\n");
  EXPECT_EQ(l.with_clause(),
            "WITH RECURSIVE " + l.prelude[0] + ",\n" + l.prelude[1] + ",\n" + l.prelude[2] + ",\n" + l.prelude[3] + "\n");
}

// The part of the log fold that is the same for every shape; the cases below give what follows its
// FROM.
const char* kLinksAtTxHead = R"(links_at_tx(source_id, target_id, edge_type, valid_from, valid_to, weight, branch_id) AS MATERIALIZED (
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
        FROM transaction_log)";

// The recorded instant sits at ?4 and the branch name at ?2, with ancestry from ?6, so each
// shape's placeholders can be checked by number.
TEST(Lower, PastBeliefFoldsTheLogForEveryShape) {
  LowerRequest req;
  req.has_recorded = true;
  req.recorded_idx = 4;
  req.branch_idx = 2;
  req.next_idx = 6;
  req.ancestors = kTwoSteps;

  struct Case {
    LineageShape shape;
    std::string tail;  // what follows the FROM of the fold
  };
  const std::string end = "\n    ) WHERE rn = 1\n)";
  // Single bounds the fold only by ?4; Root adds the branch name ?2; Forked joins lineage and also
  // bounds each logged row by its lineage's cutoff.
  const Case cases[] = {
      {LineageShape::Single,
       "\n        WHERE transaction_log.table_name = 'links'\n          AND transaction_log.recorded_at <= ?4" + end},
      {LineageShape::Root,
       "\n        WHERE transaction_log.table_name = 'links'\n          AND transaction_log.recorded_at <= ?4"
       "\n          AND +transaction_log.branch_id = ?2" + end},
      {LineageShape::Forked,
       "\n        JOIN lineage g ON g.branch_id = transaction_log.branch_id"
       "\n        WHERE transaction_log.table_name = 'links'\n          AND transaction_log.recorded_at <= ?4"
       "\n          AND (g.cutoff IS NULL OR transaction_log.recorded_at <= g.cutoff)" + end},
  };
  for (const auto& c : cases) {
    req.shape = c.shape;
    Lowered l = lower(req);
    // For Forked the fold follows the lineage CTE it joins, so it is second; otherwise it is the
    // only CTE.
    const std::string& fold = l.prelude[c.shape == LineageShape::Forked ? 1 : 0];
    EXPECT_EQ(fold, kLinksAtTxHead + c.tail) << static_cast<int>(c.shape);
    EXPECT_EQ(l.filter, "");
    // A past forked read needs no churned or links_cut, since the fold already applies each
    // cutoff; visible ranks the fold's rows instead.
    if (c.shape == LineageShape::Forked) {
      ASSERT_EQ(l.prelude.size(), 3u);
      EXPECT_TRUE(l.prelude[0].starts_with("lineage(")) << l.prelude[0];
      EXPECT_TRUE(l.prelude[2].starts_with("visible(")) << l.prelude[2];
      EXPECT_NE(l.prelude[2].find("        FROM links_at_tx l\n"), std::string::npos);
      EXPECT_EQ(l.source, "visible");
    } else {
      EXPECT_EQ(l.prelude.size(), 1u);
      EXPECT_EQ(l.source, "links_at_tx");
    }
  }
}

TEST(LineageStatements, RetirementOnAForkedLineage) {
  // The retirement takes seven fixed parameters (key ?1..?3, start ?4, lineage ?5, new end ?6,
  // recorded ?7), so the ancestry starts at ?8.
  std::string sql = without_comment(lineage::retire_from_resolved(LineageShape::Forked, kTwoSteps));
  // The insert copies the visible row with start ?4 onto lineage ?5, ending it at ?6 and stamping
  // it ?7 while keeping its weight and properties; if no lineage believes that start, nothing is
  // inserted.
  std::string want = std::string("WITH RECURSIVE lineage(branch_id, dist, cutoff) AS (VALUES (?8, ?9, ?10), (?11, ?12, ?13)),\n") +
                     R"(churned(entity_id, branch_id, cutoff) AS (
    SELECT lc.source_id || '|' || lc.target_id || '|' || lc.edge_type || '|' || lc.valid_from,
           lc.branch_id, g.cutoff
    FROM links_current lc
    JOIN lineage g ON g.branch_id = lc.branch_id
    WHERE lc.source_id = ?1 AND lc.target_id = ?2 AND lc.edge_type = ?3 AND g.cutoff IS NOT NULL AND lc.recorded_at > g.cutoff
),
)" + kLinksCutKeyed + R"(,
visible(source_id, target_id, edge_type, valid_from, valid_to, weight, properties, branch_id) AS (
    SELECT source_id, target_id, edge_type, valid_from, valid_to, weight, properties, branch_id FROM (
        SELECT l.source_id, l.target_id, l.edge_type, l.valid_from, l.valid_to, l.weight,
               l.properties, l.branch_id,
               ROW_NUMBER() OVER (
                   PARTITION BY l.source_id, l.target_id, l.edge_type, l.valid_from
                   ORDER BY g.dist
               ) AS rn
        FROM links_cut l
        JOIN lineage g ON g.branch_id = l.branch_id
    ) WHERE rn = 1
)
INSERT INTO links (source_id, target_id, edge_type, valid_from, valid_to, weight, properties, recorded_at, branch_id) SELECT ?1, ?2, ?3, ?4, ?6, l.weight, l.properties, ?7, ?5 FROM visible l WHERE l.valid_from = ?4)";
  EXPECT_EQ(sql, want);
}

// Without forks the retirement copies straight from links_current; Single adds only the key, and
// Root also pins the branch to ?5.
TEST(LineageStatements, WritePathOnUnforkedLineages) {
  const std::string insert =
      "INSERT INTO links (source_id, target_id, edge_type, valid_from, valid_to, weight, properties, recorded_at, "
      "branch_id) SELECT ?1, ?2, ?3, ?4, ?6, l.weight, l.properties, ?7, ?5 FROM links_current l WHERE l.valid_from = ?4";
  const std::string key = " AND l.source_id = ?1 AND l.target_id = ?2 AND l.edge_type = ?3";
  EXPECT_EQ(lineage::retire_from_resolved(LineageShape::Single, {}), insert + key);
  EXPECT_EQ(lineage::retire_from_resolved(LineageShape::Root, {}), insert + " AND +l.branch_id = ?5" + key);
  // Overlap candidates are the lineage's other intervals for the key, so rows starting at ?4 are
  // excluded.
  EXPECT_EQ(lineage::overlap_candidates_resolved(LineageShape::Root, {}),
            "SELECT l.valid_from, l.valid_to, l.branch_id FROM links_current l WHERE l.valid_from <> ?4 AND +l.branch_id = ?5" + key);

  // Overlap candidates number the ancestry from ?6, right after the lineage name.
  std::string forked = lineage::overlap_candidates_resolved(LineageShape::Forked, kTwoSteps);
  // Overlap candidates have only five fixed parameters, so with two steps the lineage rows take
  // ?6..?11.
  EXPECT_TRUE(forked.starts_with("WITH RECURSIVE lineage(branch_id, dist, cutoff) AS (VALUES (?6, ?7, ?8), (?9, ?10, ?11)),\n"));
  EXPECT_TRUE(forked.ends_with("\nSELECT l.valid_from, l.valid_to, l.branch_id FROM visible l WHERE l.valid_from <> ?4")) << forked;
  // The forked candidate query reads through the keyed links_cut, so inherited intervals are seen
  // as at the fork.
  EXPECT_EQ(without_comment(forked).find(kLinksCutKeyed) != std::string::npos, true);
}

// A three-step first ancestry and a two-step second one exercise the numbering of both lineages.
TEST(LineageStatements, DiffNumbersTheSecondLineageAfterTheFirst) {
  std::vector<Ancestor> three{{"b2", 0, std::nullopt}, {"b1", 1, "2024-03-02T10:00:00.000000Z"},
                              {"main", 2, "2024-03-01T10:00:00.000000Z"}};
  std::string sql = lineage::diff_sql(three, kTwoSteps);
  // The two lineage names take ?1 and ?2, so the first ancestry fills ?3..?11, three per step.
  EXPECT_TRUE(sql.starts_with(
      "WITH RECURSIVE lineage_a(branch_id, dist, cutoff) AS (VALUES (?3, ?4, ?5), (?6, ?7, ?8), (?9, ?10, ?11)),\n"
      "churned_a(entity_id, branch_id, cutoff) AS (\n"));
  // The second ancestry continues at ?12 and its CTEs carry the _b suffix, so the two views never
  // share a name.
  EXPECT_NE(sql.find("\n),\nlineage_b(branch_id, dist, cutoff) AS (VALUES (?12, ?13, ?14), (?15, ?16, ?17)),\nchurned_b("),
            std::string::npos);
  EXPECT_NE(sql.find("    JOIN lineage_b g ON g.branch_id = lc.branch_id\n"), std::string::npos);
  EXPECT_NE(sql.find("        FROM churned_b k\n"), std::string::npos);
  EXPECT_NE(sql.find("        FROM links_cut_a l\n        JOIN lineage_a g ON g.branch_id = l.branch_id\n"), std::string::npos);
  // A row is reported when the second lineage has no row with the same key and start, or has one
  // with a different end or weight.
  EXPECT_TRUE(sql.ends_with(
      "    ) WHERE rn = 1\n)\n"
      "SELECT a.source_id, a.target_id, a.edge_type, a.valid_from, a.valid_to, a.weight, a.branch_id FROM visible_a a "
      "LEFT JOIN visible_b b ON b.source_id  = a.source_id AND b.target_id  = a.target_id AND b.edge_type  = "
      "a.edge_type AND b.valid_from = a.valid_from WHERE b.source_id IS NULL OR b.valid_to <> a.valid_to OR b.weight   "
      "<> a.weight ORDER BY a.source_id, a.target_id, a.edge_type, a.valid_from"))
      << sql;
  // Without an edge key the diff's views carry no properties.
  EXPECT_EQ(sql.find("properties"), std::string::npos);
}

// Each step binds its name, its distance as a 64-bit integer, and its cutoff or NULL, in the order
// lowering numbered them.
TEST(LineageStatements, AncestryParams) {
  auto values = lineage::ancestry_params(kTwoSteps);
  std::vector<sqlite::Value> want{std::string("b1"), std::int64_t{0}, sqlite::Null{},
                                  std::string("main"), std::int64_t{1}, std::string("2024-03-01T10:00:00.000000Z")};
  EXPECT_EQ(values, want);
}

}  // namespace
}  // namespace orlith::graph::plan
