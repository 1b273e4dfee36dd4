// The low-priority command bodies on a real ledger file: chunks commit whole or not at
// all under one stamp, sessions reset the actor's caches whatever their outcome and
// move the epoch only on success, and the shadow steps refuse a swap across a session.
#include "connection/low_bodies.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "connection/write_ledger.h"
#include "vector/model.h"
#include "vector/embedding_upsert.h"
#include "vector/search.h"

namespace orlith::connection {
namespace {

using namespace testing;

class LowBodies : public testing::WriteLedger {
 protected:
  // The ids are pasted into the SQL as given, so callers pass a ready-quoted, comma-separated list
  // such as "'x', 'y'".
  std::int64_t concepts_named(const std::string& ids) {
    return count("SELECT COUNT(*) FROM concepts WHERE id IN (" + ids + ")");
  }
  // Fills every cache of the actor state with one ordinary edge assertion.
  void prime_caches() {
    // The asserts that follow make sure all three caches are filled before a test runs. That way,
    // a later null guard, a null insert or a missing lineage list can only mean the call under
    // test cleared it.
    ORLITH_ASSERT_OK(assert_edge(edge(month(stamps_ + 1), month(stamps_ + 2))));
    ASSERT_TRUE(state_.has_lineages());
    ASSERT_NE(state_.cached_guard(), nullptr);
    ASSERT_NE(state_.cached_insert(), nullptr);
  }

  // These counters belong to this fixture alone and start each test at epoch 0. The archive tests
  // rely on that when they expect an epoch of 0 after a failure and 1 after the first success.
  TurnCounters counters_;
};

TEST_F(LowBodies, EmptyChunksTouchNothing) {
  // An empty concept chunk returns 0 before doing any work.
  EXPECT_EQ(ORLITH_ASSERT_OK(write_concepts_atomic(state_, conn_, {}, stamp(1))), 0u);
  EXPECT_FALSE(state_.has_lineages());  // not even the lineage list is loaded
  EXPECT_EQ(ORLITH_ASSERT_OK(write_annotations_atomic(conn_, {}, stamp(1))), 0u);
  // An empty embedding chunk reads nothing, so even a model never registered answers 0.
  const auto unregistered = ORLITH_ASSERT_OK(vector::model::ModelName::make("never_registered"));
  EXPECT_EQ(ORLITH_ASSERT_OK(vector::upsert::upsert_embedding_chunk(conn_, unregistered, {})), 0u);
  // None of the three empty calls leaves a transaction open behind it.
  EXPECT_FALSE(conn_.in_transaction());
}

TEST_F(LowBodies, ConceptChunkSharesOneStampAcrossLineages) {
  fork("side", month(1));
  const std::vector<ConceptUpsert> rows{concept_row("x", month(1)), concept_row("y", month(1), "side"),
                                        concept_row("z", month(1))};
  // Three rows on two lineages come back as a count of 3. The checks below show that all three
  // rows, and their three log entries, carry the one stamp given to the chunk.
  EXPECT_EQ(ORLITH_ASSERT_OK(write_concepts_atomic(state_, conn_, rows, stamp(5))), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM concepts WHERE id IN ('x', 'y', 'z') AND recorded_at = '" + stamp(5) + "'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM concepts WHERE id = 'y' AND branch_id = 'side'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_log WHERE recorded_at = '" + stamp(5) + "'"), 3);
  EXPECT_FALSE(conn_.in_transaction());
}

TEST_F(LowBodies, RefusedConceptChunkLeavesNoRow) {
  fork("side", month(1));
  const struct {
    const char* name;
    std::vector<ConceptUpsert> rows;
    std::string stamp;
    DbError want;
  } cases[] = {
      {"an unregistered lineage, before anything is written",
       {concept_row("x", month(1)), concept_row("y", month(1), "nowhere")},
       stamp(5),
       DbError::unknown_branch("nowhere")},
      {"a third row whose stamp does not advance",
       {concept_row("x", month(1)), concept_row("y", month(1)), concept_row("a", month(1))},
       month(6),
       DbError::recorded_at_regression(month(6), stamp(0))},
      {"a third row restating another lineage's concept",
       {concept_row("x", month(1)), concept_row("y", month(1)), concept_row("a", month(1), "side")},
       stamp(5),
       DbError::cross_lineage("a", "main", "side")},
  };
  // Each case must fail as a whole. The rows written before the failing one, x and y, must be gone
  // and no log row may carry the case's stamp. Because nothing survives, each case starts from the
  // same ledger as the one before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = write_concepts_atomic(state_, conn_, c.rows, c.stamp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want) << r.error();
    // x and y come ahead of the row that fails, so finding neither shows that the earlier rows
    // were rolled back too, not only the failing one.
    EXPECT_EQ(concepts_named("'x', 'y'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_log WHERE recorded_at = '" + c.stamp + "'"), 0);
    EXPECT_FALSE(conn_.in_transaction());
  }
}

TEST_F(LowBodies, AnnotationsShareOneStampAndReplaceWithoutLogging) {
  // This baseline lets the final check show that annotation writes never add rows to the
  // transaction log.
  const std::int64_t logged = count("SELECT COUNT(*) FROM transaction_log");
  const std::vector<Annotation> first{{"a", "kcore.shell", "1"}, {"b", "kcore.shell", "2"}, {"a", "louvain", "7"}};
  EXPECT_EQ(ORLITH_ASSERT_OK(write_annotations_atomic(conn_, first, stamp(1))), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM analytics_annotations WHERE computed_at = '" + stamp(1) + "'"), 3);

  const std::vector<Annotation> again{{"a", "kcore.shell", "9"}};
  // Writing ("a", "kcore.shell") again replaces that row in place. The total stays at 3, that row
  // now holds value 9 under stamp(2), and b's untouched row keeps stamp(1).
  EXPECT_EQ(ORLITH_ASSERT_OK(write_annotations_atomic(conn_, again, stamp(2))), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM analytics_annotations"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM analytics_annotations WHERE concept_id = 'a' AND label = 'kcore.shell' "
                  "AND value = '9' AND computed_at = '" + stamp(2) + "'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM analytics_annotations WHERE concept_id = 'b' AND value = '2' AND "
                  "computed_at = '" + stamp(1) + "'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_log"), logged);
}

TEST_F(LowBodies, AnnotationOfAMissingConceptIsNotFoundAndRollsBack) {
  const std::vector<Annotation> rows{{"c", "louvain", "1"}, {"ghost", "louvain", "2"}};
  // The row for "c" comes before "ghost". A total of 0 afterwards shows that c's annotation was
  // rolled back along with the failing one.
  auto r = write_annotations_atomic(conn_, rows, stamp(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DbError::not_found("ghost")) << r.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM analytics_annotations"), 0);
  EXPECT_FALSE(conn_.in_transaction());
}

TEST_F(LowBodies, SessionRulesForgetWhateverTheOutcomeAndMoveTheEpochOnSuccess) {
  const struct {
    Session session;
    bool succeeded;
    bool keeps_lineages;
    std::uint64_t epoch_step;
  } cases[] = {
      {Session::Archive, true, true, 1},        {Session::Archive, false, true, 0},
      {Session::Rehydration, true, true, 1},    {Session::Rehydration, false, true, 0},
      {Session::LineageArchive, true, false, 1}, {Session::LineageArchive, false, false, 0},
  };
  // For every session, success or failure, both statement caches are dropped. Only LineageArchive
  // also drops the lineage list, and only a success moves the epoch, by exactly 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.session) << (c.succeeded ? " succeeded" : " failed"));
    // The caches are primed again on each pass, because the previous settle_session call cleared
    // them.
    prime_caches();
    const std::uint64_t before = counters_.epoch();
    settle_session(c.session, c.succeeded, state_, counters_);
    EXPECT_EQ(state_.cached_guard(), nullptr);
    EXPECT_EQ(state_.cached_insert(), nullptr);
    EXPECT_EQ(state_.has_lineages(), c.keeps_lineages);
    EXPECT_EQ(counters_.epoch(), before + c.epoch_step);
  }
}

TEST_F(LowBodies, FailedArchiveKeepsTheEpochAndTheNextAssertionPreparesAgain) {
  prime_caches();
  // No archive can be laid at a directory.
  auto failed = run_archive_session(conn_, state_, counters_, month(12), stamp(20), dir_.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), error::Kind::ReplayCorrupt) << failed.error();
  EXPECT_EQ(counters_.epoch(), 0u);
  EXPECT_EQ(state_.cached_insert(), nullptr);
  EXPECT_EQ(state_.cached_guard(), nullptr);

  // The assertion succeeds even though its insert cache was cleared, and afterwards the cache
  // holds a statement again. So the cleared statement is prepared anew on first use.
  ORLITH_ASSERT_OK(assert_edge(edge(month(9), month(10))));
  EXPECT_NE(state_.cached_insert(), nullptr);

  // The same counters are used here, so the first successful session takes the epoch from 0 to 1.
  ORLITH_ASSERT_OK(run_archive_session(conn_, state_, counters_, month(12), stamp(21), dir_.file("cold.db")));
  EXPECT_EQ(counters_.epoch(), 1u);
}

TEST_F(LowBodies, LineageArchiveForgetsTheLineageList) {
  fork("side", month(1));
  prime_caches();
  const std::string cold = dir_.file("cold.db");
  // Archiving "main" is refused, yet the lineage list is still dropped and the epoch stays at 0.
  // This matches the failed LineageArchive case of settle_session.
  auto refused = run_lineage_archive(conn_, state_, counters_, "main", stamp(20), cold);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::Kind::BranchNotArchivable) << refused.error();
  EXPECT_FALSE(state_.has_lineages());
  EXPECT_EQ(counters_.epoch(), 0u);

  prime_caches();
  ORLITH_ASSERT_OK(run_lineage_archive(conn_, state_, counters_, "side", stamp(21), cold));
  EXPECT_FALSE(state_.has_lineages());
  EXPECT_EQ(counters_.epoch(), 1u);
  const std::string side = "side";
  // With the list dropped, check_lineages has to read the lineages again. Finding "side" unknown
  // therefore shows that the archive removed it from the ledger, not only from the cache.
  auto gone = check_lineages(state_, conn_, std::span(&side, 1));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), DbError::unknown_branch("side"));
}

TEST_F(LowBodies, ShadowStepsAnswerTheirOwnOutcomes) {
  ORLITH_ASSERT_OK(assert_edge(edge(month(1), month(2))));
  ORLITH_ASSERT_OK(assert_edge(edge(month(3))));
  namespace shadow = integrity::shadow;
  // Begin is called with epoch 4 and echoes that epoch back. It sets the watermark at stamp(2),
  // the stamp the test expects after the two assertions above.
  auto begun = std::get<shadow::Begun>(ORLITH_ASSERT_OK(run_shadow_step(conn_, shadow::Begin{}, 4)));
  EXPECT_EQ(begun.watermark, stamp(2));
  EXPECT_EQ(begun.epoch, 4u);

  std::optional<std::string> cursor;
  // Fill is called with the cursor it last returned until it returns no next cursor. The ASSERT_LT
  // caps this at three calls, so a cursor that never runs out fails the test instead of looping
  // forever.
  for (int fills = 0;; ++fills) {
    ASSERT_LT(fills, 3);
    auto filled = std::get<shadow::Filled>(ORLITH_ASSERT_OK(run_shadow_step(conn_, shadow::Fill{cursor, std::nullopt}, 4)));
    if (!filled.next) break;
    cursor = filled.next;
  }
  EXPECT_EQ(cursor, "a");
  // The swap is made at the same epoch 4 as Begin, and it installs the two rows the fills built.
  auto swapped = ORLITH_ASSERT_OK(run_shadow_step(conn_, begun.to_swap(), 4));
  EXPECT_EQ(std::get<shadow::Swapped>(swapped).rows, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM links_current"), 2);
}

TEST_F(LowBodies, RehydratingNothingStillAbandonsAShadowBuild) {
  namespace shadow = integrity::shadow;
  ORLITH_ASSERT_OK(assert_edge(edge(month(1))));
  // The build is begun at the current epoch, 0.
  auto begun = std::get<shadow::Begun>(ORLITH_ASSERT_OK(run_shadow_step(conn_, shadow::Begin{}, counters_.epoch())));
  ORLITH_ASSERT_OK(run_shadow_step(conn_, shadow::Fill{}, counters_.epoch()));

  util::clock::FakeClock clock(0);
  // Rehydrating an empty list yields an empty report, but it still counts as a successful session
  // and moves the epoch to 1.
  EXPECT_EQ(ORLITH_ASSERT_OK(run_rehydration(conn_, state_, counters_, {}, dir_.file("cold.db"), clock)),
            temporal::archive::RehydrateReport{});
  EXPECT_EQ(counters_.epoch(), 1u);

  // The swap still carries epoch 0 from Begin, so it is refused as RebuildInterrupted.
  // links_current keeps its one row.
  auto r = run_shadow_step(conn_, begun.to_swap(), counters_.epoch());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::RebuildInterrupted) << r.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM links_current"), 1);
}

TEST_F(LowBodies, FullTextRebuildRefillsTheIndex) {
  const std::string match = "SELECT COUNT(*) FROM concepts_fts WHERE concepts_fts MATCH 'title'";
  EXPECT_EQ(count(match), 4);
  // 'delete-all' is the FTS5 command that empties the index without touching concepts. rebuild_fts
  // must then restore all four matches from the concepts table.
  ORLITH_ASSERT_OK(conn_.execute("INSERT INTO concepts_fts (concepts_fts) VALUES ('delete-all')"));
  EXPECT_EQ(count(match), 0);
  ORLITH_ASSERT_OK(rebuild_fts(conn_));
  EXPECT_EQ(count(match), 4);
}

TEST_F(LowBodies, StatisticsRunTheirStatement) {
  // Reads the sqlite_stat1 figures for one index, or "none" when the index has no row.
  const auto stat = [&](const char* index) -> std::string {
    const std::array<sqlite::Value, 1> name{std::string(index)};
    const auto held = ORLITH_ASSERT_OK(conn_.query_value("SELECT stat FROM sqlite_stat1 WHERE idx = ?1", name));
    return held ? std::get<std::string>(*held) : "none";
  };
  ORLITH_ASSERT_OK(run_statistics(conn_, false));
  // The log holds the four concepts' rows: counted, one row per entity, and raised to
  // the written figure of two. No link is written yet, and an empty table is left
  // without statistics, so links_current has the figures again.
  EXPECT_EQ(stat("idx_txlog_entity"), "4 2");
  EXPECT_EQ(stat("idx_lc_open_interval"), "1000000 10 1 1 1 1");
  // The optimize form of the call is only required to succeed here.
  ORLITH_ASSERT_OK(run_statistics(conn_, true));
}

TEST_F(LowBodies, MaintenanceFailuresAreEngine) {
  // With query_only on, every write fails. Both maintenance calls must report that failure as
  // Engine.
  ORLITH_ASSERT_OK(conn_.execute("PRAGMA query_only = ON"));
  for (auto r : {rebuild_fts(conn_), run_statistics(conn_, false)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Engine) << r.error();
  }
}

TEST(LowBodyKinds, MaintenanceAndShadowTurnsAreRecordedUnderTheirKinds) {
  namespace shadow = integrity::shadow;
  // The flag passed to statistics_kind picks the metric: true is recorded as Optimize and false as
  // Analyze. Begin and Fill share ShadowRebuild, while Swap has a kind of its own.
  EXPECT_EQ(statistics_kind(true), metrics::CommandKind::Optimize);
  EXPECT_EQ(statistics_kind(false), metrics::CommandKind::Analyze);
  EXPECT_EQ(shadow_kind(shadow::Begin{}), metrics::CommandKind::ShadowRebuild);
  EXPECT_EQ(shadow_kind(shadow::Fill{}), metrics::CommandKind::ShadowRebuild);
  EXPECT_EQ(shadow_kind(shadow::Swap{}), metrics::CommandKind::ShadowSwap);
}

}  // namespace
}  // namespace orlith::connection
