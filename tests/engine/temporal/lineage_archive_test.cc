// Archiving a whole lineage: the refusals that protect what stays hot, the move of
// every row the lineage wrote, and the lineage that cannot go because the archive
// already holds one of its concepts' identifiers.
#include "temporal/lineage_archive.h"

#include <gtest/gtest.h>

#include "integrity/audit.h"
#include "temporal/archive_ledger.h"
#include "util/template_fill.h"

namespace orlith::temporal::archive {
namespace {

using ::orlith::testing::kOpenEnd;
using testing::ArchiveLedger;
using testing::sec;

// The stamp every archiving call in this file passes; the moves test expects it back as the
// archived lineage's archived_at in the cold branches table.
const std::string kStamp = "2024-06-01T00:00:00.000000Z";

// What a refused or failed archiving must leave exactly as it was.
std::string hot_fingerprint(ArchiveLedger& l) {
  // Six table counts joined with '/' into one string, so a single equality check notices a row
  // added or removed in any hot table an archiving could touch; it compares counts only.
  return l.text(
      "SELECT (SELECT COUNT(*) FROM links) || '/' || (SELECT COUNT(*) FROM links_current) || '/' || "
      "(SELECT COUNT(*) FROM concepts) || '/' || (SELECT COUNT(*) FROM transaction_log) || '/' || "
      "(SELECT COUNT(*) FROM branches) || '/' || (SELECT COUNT(*) FROM analytics_annotations)");
}

TEST(ArchiveBranch, RefusesWhatOtherLineagesStillNeed) {
  ArchiveLedger l;
  l.concept_row("a", sec(1));
  l.fork("b1", "main", sec(2));
  // b2 forks from b1, so b1 has a descendant and is refused until b2 has gone.
  l.fork("b2", "b1", sec(3));
  l.fork("b3", "main", sec(4));
  l.concept_row("m3", sec(5), "b3");
  l.concept_row("n3", sec(5), "b3");
  // A superseded, closed edge of the trunk still names n3.
  l.link_row("a", "n3", sec(6), "2021-01-01T00:00:00.000000Z");
  l.link_row("a", "n3", sec(7), "2021-06-01T00:00:00.000000Z");
  // Taken after all setup, so every refused call below is compared against the same hot state.
  const std::string before = hot_fingerprint(l);

  // Each case pairs a lineage with the exact error expected: the trunk, an unknown name, a lineage
  // with a descendant, and b3, whose minted n3 is named by a trunk edge.
  const struct {
    const char* branch;
    DbError want;
  } cases[] = {
      {"main", not_archivable("main", std::string(NOT_ARCHIVABLE_TRUNK))},
      {"ghost", DbError::unknown_branch("ghost")},
      {"b1", not_archivable("b1", std::string(NOT_ARCHIVABLE_DESCENDANTS))},
      {"b3", not_archivable("b3", "concept n3 was minted here and a hot edge on another lineage names it. A lineage "
                                  "other lineages still depend on is not abandoned; retire those edges first")},
  };
  for (const auto& c : cases) {
    auto result = archive_branch(l.conn(), c.branch, kStamp, l.cold_path());
    ASSERT_FALSE(result) << c.branch;
    EXPECT_EQ(result.error(), c.want) << result.error().message();
    // A refusal must leave every hot table exactly as the fingerprint recorded it.
    EXPECT_EQ(hot_fingerprint(l), before) << c.branch;
  }
  EXPECT_EQ(cases[0].want.message(),
            "branch main cannot be archived: it is the trunk: every lineage's parent chain ends there and every "
            "default branch_id names it, so there is no ledger left after it goes");

  // The descendant first, then its parent.
  ORLITH_ASSERT_OK(archive_branch(l.conn(), "b2", kStamp, l.cold_path()));
  // This succeeds only because b2 went first; the same call was refused above while b2 existed.
  ORLITH_ASSERT_OK(archive_branch(l.conn(), "b1", kStamp, l.cold_path()));
  EXPECT_EQ(l.cold_text("SELECT group_concat(branch_id, ',') FROM (SELECT branch_id FROM branches ORDER BY 1)"),
            "b1,b2");
}

TEST(ArchiveBranch, MovesEveryRowTheLineageWrote) {
  ArchiveLedger l;
  for (const char* id : {"a", "b"}) l.concept_row(id, sec(1));
  l.link_row("a", "b", sec(2));
  l.fork("b1", "main", sec(3));
  l.concept_row("c", sec(4), "b1");
  l.concept_row("d", sec(4), "b1");
  l.retire_concept("d", sec(5), "2021-01-01T00:00:00.000000Z");
  l.link_row("a", "b", sec(6), kOpenEnd, "b1");  // restates a trunk key
  l.link_row("a", "c", sec(6), kOpenEnd, "b1");
  l.link_row("c", "d", sec(7), "2021-01-01T00:00:00.000000Z", "b1");
  // This supersedes the c-d row above it, so b1 holds four link rows in all, matching
  // links_archived.
  l.link_row("c", "d", sec(8), "2021-02-01T00:00:00.000000Z", "b1");
  // Annotations on a and c and embeddings on a and d: only the rows of b1's concepts c and d
  // should leave, so one of each kind stays hot.
  l.annotate("a");
  l.annotate("c");
  l.embed("a");
  l.embed("d");
  const std::int64_t lineage_log = l.count("SELECT COUNT(*) FROM transaction_log WHERE branch_id = 'b1'");

  auto report = ORLITH_ASSERT_OK(archive_branch(l.conn(), "b1", kStamp, l.cold_path()));
  EXPECT_EQ(report.links_archived, 4u);
  EXPECT_EQ(report.concepts_archived, 2u);
  EXPECT_EQ(report.log_entries_archived, static_cast<std::uint64_t>(lineage_log));
  // The horizon reported equals the smallest seq_id left in the hot log after the move.
  EXPECT_EQ(report.horizon, l.count("SELECT MIN(seq_id) FROM transaction_log"));

  for (const char* sql : {"SELECT COUNT(*) FROM links WHERE branch_id = 'b1'",
                          "SELECT COUNT(*) FROM links_current WHERE branch_id = 'b1'",
                          "SELECT COUNT(*) FROM concepts WHERE branch_id = 'b1'",
                          "SELECT COUNT(*) FROM transaction_log WHERE branch_id = 'b1'",
                          "SELECT COUNT(*) FROM branches WHERE branch_id = 'b1'",
                          "SELECT COUNT(*) FROM analytics_annotations WHERE concept_id IN ('c', 'd')",
                          "SELECT COUNT(*) FROM embeddings_m WHERE concept_id IN ('c', 'd')"}) {
    EXPECT_EQ(l.count(sql), 0) << sql;
  }
  // The trunk keeps everything of its own, and links_current still matches links.
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM links_current WHERE branch_id = 'main'"), 1);
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM analytics_annotations"), 1);
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM embeddings_m"), 1);
  // The audit of the current table finds zero entries once b1's rows are gone.
  EXPECT_EQ(ORLITH_ASSERT_OK(integrity::audit::audit_current(l.conn())), 0u);

  EXPECT_EQ(l.cold_count("SELECT COUNT(*) FROM links WHERE branch_id = 'b1'"), 4);
  EXPECT_EQ(l.cold_text("SELECT group_concat(id, ',') FROM (SELECT id FROM concepts ORDER BY id)"), "c,d");
  EXPECT_EQ(l.cold_text("SELECT parent_id || ' ' || forked_at || ' ' || archived_at FROM branches"),
            "main " + sec(3) + " " + kStamp);
  // Archiving a lineage writes no archive_horizon row in the cold file.
  EXPECT_EQ(l.cold_count("SELECT COUNT(*) FROM archive_horizon"), 0);
}

TEST(ArchiveBranch, ALineageWithNoRowsLeavesOnlyItsRecord) {
  ArchiveLedger l;
  l.concept_row("a", sec(1));
  l.fork("b1", "main", sec(2));
  auto report = ORLITH_ASSERT_OK(archive_branch(l.conn(), "b1", kStamp, l.cold_path()));
  // A lineage with no rows reports zero links, concepts and log entries, yet its branch record
  // still moves; only main stays hot.
  EXPECT_EQ(report, (ArchiveReport{0, 0, 0, l.count("SELECT MIN(seq_id) FROM transaction_log")}));
  EXPECT_EQ(l.cold_count("SELECT COUNT(*) FROM branches"), 1);
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM branches"), 1);
}

// "k" was archived from the trunk and then minted again on b1, so the archive cannot
// take b1's "k": the lineage is refused before anything moves, whether or not b1 has
// other concepts the archive could take.
TEST(ArchiveBranch, ALineageWhoseConceptTheArchiveHoldsCannotGo) {
  // Run with and without a second concept on b1 that the archive could take, to show the refusal
  // does not depend on it.
  for (bool with_new_concept : {false, true}) {
    ArchiveLedger l;
    l.concept_row("k", sec(1));
    l.retire_concept("k", sec(2), "2021-01-01T00:00:00.000000Z");
    // The trunk's retired k moves to the cold file, so the archive already holds the identifier k.
    ORLITH_ASSERT_OK(archive(l.conn(), sec(30), kStamp, l.cold_path()));
    l.fork("b1", "main", sec(40));
    // The same identifier minted again on b1 is what makes the lineage unarchivable.
    l.concept_row("k", sec(41), "b1");
    if (with_new_concept) l.concept_row("n", sec(41), "b1");
    const std::string before = hot_fingerprint(l);

    auto result = archive_branch(l.conn(), "b1", kStamp, l.cold_path());
    ASSERT_FALSE(result) << with_new_concept;
    EXPECT_EQ(result.error(), not_archivable("b1", util::fill(NOT_ARCHIVABLE_IDENTIFIER_TAKEN, {"k"})))
        << result.error().message();
    // A refused lineage leaves the hot tables untouched, as in the other refusals.
    EXPECT_EQ(hot_fingerprint(l), before);
    // The cold file is unchanged too: no branch record, no b1 log rows, and only the k archived
    // from the trunk.
    EXPECT_EQ(l.cold_count("SELECT COUNT(*) FROM branches"), 0);
    EXPECT_EQ(l.cold_count("SELECT COUNT(*) FROM transaction_log WHERE branch_id = 'b1'"), 0);
    EXPECT_EQ(l.cold_text("SELECT group_concat(id) FROM concepts"), "k");
  }
}

}  // namespace
}  // namespace orlith::temporal::archive
