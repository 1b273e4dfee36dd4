// Catalogue verification: a baseline passes, and each way a file stamped 18 can still
// lack the schema is reported with its reason.
#include "schema/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/ddl.h"
#include "schema/test_ledger.h"
#include "test_support.h"

namespace orlith::schema::catalogue {
namespace {

// Folding success into "passed" lets each check compare the whole outcome in one EXPECT_EQ.
std::string failure(sqlite::Connection& conn) {
  auto r = verify(conn);
  return r ? std::string("passed") : r.error().message();
}

// Each verification message below starts with this prefix, and the specific reason follows
// directly after "but ".
const std::string kStamped = "migration to v18 failed: schema verification failed: the database is stamped v18 but ";

TEST(Catalogue, NamesComeFromTheStatementLists) {
  auto triggers = trigger_names();
  // The first and last names follow the order of the DDL statement lists.
  ASSERT_EQ(triggers.size(), 17u);
  EXPECT_EQ(triggers.front(), "trg_links_current_sync");
  EXPECT_EQ(triggers.back(), "trg_concepts_fts_delete");
  auto indices = index_names();
  ASSERT_EQ(indices.size(), 10u);
  EXPECT_EQ(indices.front(), "idx_lc_traversal_cover");
  EXPECT_EQ(indices.back(), "idx_txlog_branch");
}

TEST(Catalogue, NamesAfterThePhrase) {
  const std::vector<std::string_view> statements = {
      "create trigger if not exists trg_plain\nAFTER INSERT",
      "CREATE TRIGGER IF NOT EXISTS \"Quoted_Name\" (x)",
      "Create Trigger If Not Exists   \n  spaced_out BEFORE",
      "CREATE TRIGGER trg_without_the_phrase",
      "CREATE TRIGGER IF NOT EXISTS ;;; trailing",
      "CREATE TRIGGER IF NOT EXISTS «idx_é»",
      "CREATE TRIGGER IF NOT EXISTS ",
      "CREATE TRIGGER IF NOT EXISTS \u00a0nbsp\u00a0split after",
  };
  // The phrase matches regardless of case. Quote marks and «» are stripped and leading whitespace,
  // including a no-break space, is skipped. A name ends at the next space or no-break space.
  // Statements without the phrase, or with nothing name-like after it, yield no name.
  EXPECT_EQ(names_after(statements, "create trigger if not exists "),
            (std::vector<std::string>{"trg_plain", "Quoted_Name", "spaced_out", "idx_é", "nbsp"}));
}

TEST(Catalogue, HasMatchesTypeExactlyAndNameIgnoringAsciiCase) {
  const std::vector<CatalogueRow> rows = {{"trigger", "TRG_Links_Guard_Delete", ""}, {"index", "trg_other", ""}};
  EXPECT_TRUE(has(rows, "trigger", "trg_links_guard_delete"));
  // The type must match case-sensitively, while the name match ignores ASCII case.
  EXPECT_FALSE(has(rows, "Trigger", "trg_links_guard_delete"));
  // The name matches, but the row is an index, not a trigger.
  EXPECT_FALSE(has(rows, "trigger", "trg_other"));
}

TEST(Catalogue, BaselinePassesAndExtraObjectsAreIgnored) {
  auto conn = testing::fresh_ledger();
  EXPECT_EQ(failure(conn), "passed");
  ORLITH_ASSERT_OK(conn.execute("CREATE TABLE embeddings_mini (concept_id TEXT, v BLOB)"));
  ORLITH_ASSERT_OK(conn.execute("CREATE INDEX embeddings_mini_idx ON embeddings_mini (concept_id)"));
  ORLITH_ASSERT_OK(conn.execute("ANALYZE"));
  // A foreign table, its index and the statistics table that ANALYZE creates all pass.
  EXPECT_EQ(failure(conn), "passed");
}

TEST(Catalogue, ReportsEveryMissingObjectInOrder) {
  auto conn = testing::fresh_ledger();
  ORLITH_ASSERT_OK(conn.execute("DROP INDEX idx_txlog_branch"));
  ORLITH_ASSERT_OK(conn.execute("DROP TRIGGER trg_txlog_mark_gap"));
  // The report lists objects by category, triggers ahead of indices, not in the order they were
  // dropped.
  EXPECT_EQ(failure(conn), kStamped + "is missing 2: trigger trg_txlog_mark_gap, index idx_txlog_branch");
  ORLITH_ASSERT_OK(conn.execute("DROP TABLE analytics_annotations"));
  // The table is reported ahead of the trigger and index that were missing already.
  EXPECT_EQ(failure(conn), kStamped +
                               "is missing 3: table analytics_annotations, trigger trg_txlog_mark_gap, index "
                               "idx_txlog_branch");
}

// Replaces `links` with a table of the given body and lays its indices and triggers again.
void replace_links(sqlite::Connection& conn, const std::string& body) {
  // Dropping the table also drops its indices and triggers, so both statement lists are run again
  // afterwards.
  ORLITH_ASSERT_OK(conn.execute("DROP TABLE links"));
  ORLITH_ASSERT_OK(conn.execute("CREATE TABLE links (" + body + ")"));
  for (auto statement : ddl::CREATE_INDICES) ORLITH_ASSERT_OK(conn.execute(statement));
  for (auto statement : ddl::TRIGGERS) ORLITH_ASSERT_OK(conn.execute(statement));
}

TEST(Catalogue, LinksMustBeKeyedByLineage) {
  const std::string columns =
      "source_id TEXT, target_id TEXT, edge_type TEXT, valid_from TEXT, recorded_at TEXT, valid_to TEXT, "
      "weight REAL, properties TEXT, branch_id TEXT";
  const std::string reason =
      kStamped +
      "`links` is not keyed by lineage. Its primary key must end in `branch_id` (v15); without it a batch "
      "asserting one edge key on two lineages collides, because the batch paths share one `recorded_at` by "
      "contract. Upgrading through the ladder rebuilds the table.";
  // Both bodies fail: a primary key that stops at recorded_at, and no primary key at all.
  for (const auto& body :
       {columns + ", PRIMARY KEY (source_id, target_id, edge_type, valid_from, recorded_at)", columns}) {
    auto conn = testing::fresh_ledger();
    replace_links(conn, body);
    EXPECT_EQ(failure(conn), reason) << body;
  }
}

TEST(Catalogue, DeleteGuardsMustProbeTheMarker) {
  auto conn = testing::fresh_ledger();
  ORLITH_ASSERT_OK(conn.execute("DROP TRIGGER trg_links_guard_delete"));
  // The guard keeps its name but its body never mentions the marker, so a check by name alone
  // would pass it.
  ORLITH_ASSERT_OK(conn.execute(
      "CREATE TRIGGER trg_links_guard_delete BEFORE DELETE ON links BEGIN SELECT RAISE(ABORT, 'no'); END"));
  EXPECT_EQ(failure(conn), kStamped +
                               "1 delete guard(s) do not probe the archive-session marker: trg_links_guard_delete. A "
                               "guard with the right name and a pre-v9 body refuses archival it should permit; "
                               "upgrading through the ladder replaces it.");
}

TEST(Catalogue, CommittedMarkerIsALeakedSession) {
  auto conn = testing::fresh_ledger();
  ORLITH_ASSERT_OK(conn.execute("CREATE TABLE orlith_archive_session (x)"));
  auto r = verify(conn);
  ASSERT_FALSE(r);
  // The marker table's presence in a file is reported as a leaked archive session rather than as
  // missing schema.
  EXPECT_EQ(r.error(), DbError::archive_session_leaked("orlith_archive_session"));
}

}  // namespace
}  // namespace orlith::schema::catalogue
