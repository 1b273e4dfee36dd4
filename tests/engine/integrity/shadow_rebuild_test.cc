// The chunked shadow rebuild of links_current: the batches of the fills, the catch-up
// of writes made between steps, the swap that lays the indexes and triggers again,
// and the refusal when an archive session, lineage archiving or rehydration ran.
#include "integrity/shadow_rebuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connection/turn_counters.h"
#include "integrity/audit.h"
#include "schema/catalogue.h"
#include "schema/ddl.h"
#include "schema/test_ledger.h"
#include "temporal/archive.h"
#include "temporal/archive_ledger.h"
#include "temporal/lineage_archive.h"
#include "temporal/rehydrate.h"
#include "test_support.h"

namespace orlith::integrity::shadow {
namespace {

using namespace ::orlith::testing;

std::int64_t count(sqlite::Connection& conn, std::string_view sql) {
  return ORLITH_ASSERT_OK(conn.query_int64(sql));
}

bool shadow_exists(sqlite::Connection& conn) {
  return count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'links_current_shadow'") == 1;
}

// Every row of links_current, one line each, in key order.
std::vector<std::string> current_rows(sqlite::Connection& conn) {
  auto stmt = ORLITH_ASSERT_OK(conn.prepare(
      "SELECT source_id || ' ' || target_id || ' ' || edge_type || ' ' || valid_from || ' ' || valid_to || ' ' || "
      "weight || ' ' || properties || ' ' || recorded_at || ' ' || branch_id FROM links_current ORDER BY 1"));
  std::vector<std::string> rows;
  while (ORLITH_ASSERT_OK(stmt.step())) rows.push_back(ORLITH_ASSERT_OK(stmt.text(0)));
  return rows;
}

// The message of a failed engine result, or "" when it succeeded.
template <class R>
std::string failure_of(const R& result) {
  return result ? std::string() : result.error().message();
}

// Fills from the start until a fill answers no `next`; returns every `next` answered.
std::vector<std::string> fill_all(sqlite::Connection& conn) {
  std::vector<std::string> nexts;
  std::optional<std::string> cursor;
  while (true) {
    auto filled = ORLITH_ASSERT_OK(fill_chunk(conn, Fill{cursor, std::nullopt}));
    if (!filled.next) return nexts;
    nexts.push_back(*filled.next);
    cursor = filled.next;
  }
}

TEST(ShadowRebuild, ShadowTableIsLinksCurrentRenamed) {
  const std::string ddl = shadow_ddl();
  EXPECT_TRUE(ddl.starts_with("CREATE TABLE IF NOT EXISTS links_current_shadow (\n")) << ddl;
  std::string back = ddl;
  back.replace(back.find("links_current_shadow"), std::string_view("links_current_shadow").size(), "links_current");
  EXPECT_EQ(back, schema::ddl::CREATE_LINKS_CURRENT);
}

TEST(ShadowRebuild, EmptyLinksGivesTheEarliestWatermarkAndZeroRows) {
  auto conn = testing::fresh_ledger();
  auto begun = ORLITH_ASSERT_OK(begin(conn, 7));
  EXPECT_EQ(begun.watermark, EMPTY_WATERMARK);
  EXPECT_EQ(begun.epoch, 7u);
  EXPECT_TRUE(shadow_exists(conn));
  EXPECT_EQ(ORLITH_ASSERT_OK(fill_chunk(conn, Fill{std::nullopt, std::nullopt})), Filled{});
  EXPECT_EQ(ORLITH_ASSERT_OK(swap(conn, begun.to_swap(), 7)), Swapped{0});
  EXPECT_FALSE(shadow_exists(conn));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM links_current"), 0);
}

// 600 sources named without padding, so text order ("s1", "s10", "s100", ...) is not
// numeric order: the batches must follow the text order the SQL compares by.
TEST(ShadowRebuild, FillsCoverEverySourceOnceInTextOrder) {
  auto conn = testing::fresh_ledger();
  std::vector<std::string> sources;
  {
    auto tx = ORLITH_ASSERT_OK(sqlite::ImmediateTransaction::begin(conn));
    ORLITH_ASSERT_OK(write_concept(conn, "t", at(1)));
    for (int i = 1; i <= 600; ++i) {
      sources.push_back("s" + std::to_string(i));
      ORLITH_ASSERT_OK(write_concept(conn, sources.back(), at(1)));
      ORLITH_ASSERT_OK(write_link(conn, LinkRow{.source = sources.back(), .target = "t", .recorded_at = at(2)}));
    }
    ORLITH_ASSERT_OK(tx.commit());
  }
  std::ranges::sort(sources);

  auto begun = ORLITH_ASSERT_OK(begin(conn, 0));
  EXPECT_EQ(begun.watermark, at(2));
  EXPECT_EQ(fill_all(conn), (std::vector<std::string>{sources[255], sources[511], sources[599]}));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM links_current_shadow"), 600);
  EXPECT_EQ(ORLITH_ASSERT_OK(swap(conn, begun.to_swap(), 0)), Swapped{600});
  EXPECT_EQ(ORLITH_ASSERT_OK(audit::audit_current(conn)), 0u);
}

// Versions, a retirement and a second lineage; links_current damaged beforehand.
TEST(ShadowRebuild, RestoresTheLatestBeliefOfEveryLineage) {
  auto conn = testing::fresh_ledger();
  for (const char* id : {"a", "b", "c"}) ORLITH_ASSERT_OK(write_concept(conn, id, at(1)));
  ORLITH_ASSERT_OK(write_branch(conn, "b1"));
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.recorded_at = at(2), .weight = 0.2}));
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.recorded_at = at(3), .valid_to = at(20), .weight = 0.3}));
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.recorded_at = at(4), .weight = 0.5, .branch = "b1"}));
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.source = "c", .target = "a", .recorded_at = at(5)}));
  const auto expected = current_rows(conn);
  ORLITH_ASSERT_OK(conn.execute("DELETE FROM links_current WHERE branch_id = 'b1'"));
  ORLITH_ASSERT_OK(conn.execute("UPDATE links_current SET weight = 9.0 WHERE source_id = 'c'"));

  auto begun = ORLITH_ASSERT_OK(begin(conn, 0));
  EXPECT_EQ(begun.watermark, at(5));
  EXPECT_EQ(fill_all(conn), std::vector<std::string>{"c"});
  EXPECT_EQ(ORLITH_ASSERT_OK(swap(conn, begun.to_swap(), 0)), Swapped{3});
  EXPECT_EQ(current_rows(conn), expected);
}

// Writes land between the steps: before the first fill, behind the cursor (a source
// already copied, on both lineages, and a new source that sorts before it) and ahead
// of it. The fills miss the ones behind; the swap's catch-up must bring them in.
TEST(ShadowRebuild, SwapCatchesUpWritesMadeBetweenSteps) {
  auto conn = testing::fresh_ledger();
  for (const char* id : {"a", "b", "c", "m", "z"}) ORLITH_ASSERT_OK(write_concept(conn, id, at(1)));
  ORLITH_ASSERT_OK(write_branch(conn, "b1"));
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.source = "m", .target = "b", .recorded_at = at(2)}));
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.source = "m", .target = "b", .recorded_at = at(3), .branch = "b1"}));
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.source = "z", .target = "b", .recorded_at = at(4)}));

  auto begun = ORLITH_ASSERT_OK(begin(conn, 0));
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.source = "z", .target = "c", .recorded_at = at(5)}));
  // One batch holds every source here, so the cursor runs past all of them at once.
  EXPECT_EQ(ORLITH_ASSERT_OK(fill_chunk(conn, Fill{std::nullopt, std::nullopt})).next, "z");
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.source = "m", .target = "b", .recorded_at = at(6), .weight = 0.6}));
  ORLITH_ASSERT_OK(write_link(
      conn, LinkRow{.source = "m", .target = "b", .recorded_at = at(7), .valid_to = at(30), .branch = "b1"}));
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.source = "a", .target = "c", .recorded_at = at(8)}));
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.source = "z", .target = "b", .recorded_at = at(9), .weight = 0.9}));
  EXPECT_EQ(ORLITH_ASSERT_OK(fill_chunk(conn, Fill{"z", std::nullopt})), Filled{});

  const auto expected = current_rows(conn);  // kept in step by the triggers meanwhile
  EXPECT_EQ(ORLITH_ASSERT_OK(swap(conn, begun.to_swap(), 0)), Swapped{5});
  EXPECT_EQ(current_rows(conn), expected);
  EXPECT_EQ(ORLITH_ASSERT_OK(audit::audit_current(conn)), 0u);
}

TEST(ShadowRebuild, SwappedTableKeepsItsIndexesTriggersAndCatalogue) {
  auto conn = testing::fresh_ledger();
  for (const char* id : {"a", "b", "c"}) ORLITH_ASSERT_OK(write_concept(conn, id, at(1)));
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.recorded_at = at(2)}));
  auto begun = ORLITH_ASSERT_OK(begin(conn, 0));
  fill_all(conn);
  ORLITH_ASSERT_OK(swap(conn, begun.to_swap(), 0));

  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'links_current' "
                        "AND name IN ('idx_lc_traversal_cover', 'idx_lc_open_interval', 'idx_lc_lineage_cut', "
                        "'idx_lc_lineage_walk')"),
            4);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'links' "
                        "AND name IN ('trg_links_current_sync', 'trg_links_single_open')"),
            2);
  ORLITH_ASSERT_OK(schema::catalogue::verify(conn));

  // A second open interval with another start is still refused ...
  auto second_open = write_link(conn, LinkRow{.valid_from = at(10), .recorded_at = at(3)});
  ASSERT_FALSE(second_open);
  EXPECT_NE(second_open.error().message.find("orlith: "), std::string::npos) << second_open.error().message;
  // ... and a new version still reaches the swapped table.
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.recorded_at = at(4), .weight = 0.4}));
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.target = "c", .recorded_at = at(5)}));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM links_current WHERE weight = 0.4 OR target_id = 'c'"), 2);
  EXPECT_EQ(ORLITH_ASSERT_OK(audit::audit_current(conn)), 0u);
}

// Dropping the old table dropped its statistics; the swap writes the planner's figures
// in their place, and leaves the other tables' statistics alone.
TEST(ShadowRebuild, SwappedTableGetsThePlannersFigures) {
  auto conn = testing::fresh_ledger();
  for (const char* id : {"a", "b"}) ORLITH_ASSERT_OK(write_concept(conn, id, at(1)));
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.recorded_at = at(2)}));
  ORLITH_ASSERT_OK(conn.execute("ANALYZE"));
  auto begun = ORLITH_ASSERT_OK(begin(conn, 0));
  fill_all(conn);
  ORLITH_ASSERT_OK(swap(conn, begun.to_swap(), 0));

  auto stmt = ORLITH_ASSERT_OK(conn.prepare("SELECT tbl || ' ' || idx || ': ' || stat FROM sqlite_stat1 "
                                            "WHERE idx IN ('idx_lc_open_interval', 'sqlite_autoindex_links_1')"));
  std::vector<std::string> held;
  while (ORLITH_ASSERT_OK(stmt.step())) held.push_back(ORLITH_ASSERT_OK(stmt.text(0)));
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{"links sqlite_autoindex_links_1: 1 1 1 1 1 1 1",
                                            "links_current idx_lc_open_interval: 1000000 10 1 1 1 1"}));
}

TEST(ShadowRebuild, BeginAfterAnAbandonedBuildStartsEmpty) {
  auto conn = testing::fresh_ledger();
  for (const char* id : {"a", "b"}) ORLITH_ASSERT_OK(write_concept(conn, id, at(1)));
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.recorded_at = at(2)}));
  ORLITH_ASSERT_OK(begin(conn, 0));
  ORLITH_ASSERT_OK(fill_chunk(conn, Fill{std::nullopt, std::nullopt}));
  ASSERT_EQ(count(conn, "SELECT COUNT(*) FROM links_current_shadow"), 1);

  ORLITH_ASSERT_OK(begin(conn, 0));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM links_current_shadow"), 0);
}

// Steps out of order fail on the missing shadow table; a failed swap leaves
// links_current, its indexes and its triggers as they were.
TEST(ShadowRebuild, StepsWithoutAShadowTableFailAsEngine) {
  auto conn = testing::fresh_ledger();
  for (const char* id : {"a", "b"}) ORLITH_ASSERT_OK(write_concept(conn, id, at(1)));
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.recorded_at = at(2)}));
  const auto before = current_rows(conn);
  const std::string catalogue_sql = "SELECT COUNT(*) FROM sqlite_master WHERE type IN ('index', 'trigger')";
  const std::int64_t catalogue_before = count(conn, catalogue_sql);

  auto fill = fill_chunk(conn, Fill{std::nullopt, std::nullopt});
  ASSERT_FALSE(fill);
  EXPECT_EQ(fill.error().kind(), error::Kind::Engine);
  auto swapped = swap(conn, Swap{at(2), 0, count(conn, "PRAGMA schema_version")}, 0);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().kind(), error::Kind::Engine);

  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(current_rows(conn), before);
  EXPECT_EQ(count(conn, catalogue_sql), catalogue_before);
  EXPECT_FALSE(write_link(conn, LinkRow{.valid_from = at(10), .recorded_at = at(3)}));  // still refused
}

// A view on links_current makes the rename fail after the triggers and the old table
// are gone: the rollback must bring all of them back and keep the filled shadow.
TEST(ShadowRebuild, ASwapFailingMidwayRollsBackWhole) {
  auto conn = testing::fresh_ledger();
  for (const char* id : {"a", "b"}) ORLITH_ASSERT_OK(write_concept(conn, id, at(1)));
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.recorded_at = at(2)}));
  ORLITH_ASSERT_OK(conn.execute("CREATE VIEW current_view AS SELECT * FROM links_current"));
  const auto before = current_rows(conn);
  const std::string catalogue_sql = "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master ORDER BY 1)";
  auto begun = ORLITH_ASSERT_OK(begin(conn, 0));
  fill_all(conn);
  const std::string catalogue_before = std::get<std::string>(*ORLITH_ASSERT_OK(conn.query_value(catalogue_sql)));
  auto swapped = swap(conn, begun.to_swap(), 0);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().kind(), error::Kind::Engine);
  EXPECT_NE(swapped.error().message().find("current_view"), std::string::npos) << swapped.error().message();

  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(current_rows(conn), before);
  EXPECT_EQ(std::get<std::string>(*ORLITH_ASSERT_OK(conn.query_value(catalogue_sql))), catalogue_before);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM links_current_shadow"), 1);
  EXPECT_FALSE(write_link(conn, LinkRow{.valid_from = at(10), .recorded_at = at(3)}));  // still refused
}

// The write actor's part, played here: run the operation, raise the epoch on success.
TEST(ShadowRebuild, SwapRefusesWhenArchivingOrRehydrationCommittedMeanwhile) {
  using testing::ArchiveLedger;
  using testing::sec;
  // Each answers the failure's message, or "" when the operation succeeded.
  using Operation = std::function<std::string(ArchiveLedger&)>;
  const std::string stamp = "2024-06-01T00:00:00.000000Z";
  const Operation archive = [&](ArchiveLedger& l) {
    return failure_of(temporal::archive::archive(l.conn(), sec(30), stamp, l.cold_path()));
  };
  const Operation archive_lineage = [&](ArchiveLedger& l) {
    return failure_of(temporal::archive::archive_branch(l.conn(), "f1", stamp, l.cold_path()));
  };
  const auto rehydrate = [](std::string id) {
    return [id](ArchiveLedger& l) {
      const std::vector<std::string> ids = {id};
      return failure_of(temporal::archive::rehydrate(l.conn(), ids, l.cold_path(), "2024-07-01T00:00:00.000000Z"));
    };
  };
  struct Case {
    const char* what;
    std::vector<Operation> operations;
    bool after_first_fill;
    const char* moved;
  };
  const Case cases[] = {
      {"archive session", {archive}, true, "1"},
      {"lineage archiving", {archive_lineage}, false, "1"},
      // The filled shadow rows of f1 must not hold its record by their foreign key.
      {"lineage archiving after a fill", {archive_lineage}, true, "1"},
      {"rehydration with nothing to do", {rehydrate("nobody")}, true, "1"},
      {"archive session, then rehydration", {archive, rehydrate("x")}, true, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveLedger l;
    for (const char* id : {"a", "b", "c", "x"}) l.concept_row(id, sec(1));
    l.link_row("a", "b", sec(2));
    l.link_row("a", "c", sec(3), sec(10));  // expired by the cutoff: an archive session moves it
    l.retire_concept("x", sec(4), sec(10));
    l.fork("f1", "main", sec(5));
    l.concept_row("d", sec(6), "f1");
    l.link_row("d", "a", sec(7), kOpenEnd, "f1");

    connection::TurnCounters counters;
    auto begun = ORLITH_ASSERT_OK(begin(l.conn(), counters.epoch()));
    std::optional<std::string> cursor;
    if (c.after_first_fill) cursor = ORLITH_ASSERT_OK(fill_chunk(l.conn(), Fill{cursor, std::nullopt})).next;
    for (const auto& operation : c.operations) {
      ASSERT_EQ(operation(l), "");
      counters.raise_epoch();
    }
    while (auto next = ORLITH_ASSERT_OK(fill_chunk(l.conn(), Fill{cursor, std::nullopt})).next) cursor = next;
    const auto before = current_rows(l.conn());

    auto swapped = swap(l.conn(), begun.to_swap(), counters.epoch());
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().kind(), error::Kind::RebuildInterrupted);
    EXPECT_EQ(swapped.error().message(),
              std::string("chunked rebuild abandoned: ") + c.moved +
                  " archive session(s) committed during the shadow build; their deletions are invisible to a "
                  "catch-up keyed on recorded_at. Re-run rebuild_current_chunked.");
    EXPECT_FALSE(shadow_exists(l.conn()));
    EXPECT_EQ(current_rows(l.conn()), before);
    EXPECT_EQ(ORLITH_ASSERT_OK(audit::audit_current(l.conn())), 0u);
  }
}

}  // namespace
}  // namespace orlith::integrity::shadow
