// Atomic edge batches: the hold estimate and its warning, the in-batch overlap rule,
// and the batch body committing all rows under one stamp or leaving none behind.
#include "connection/edge_batch.h"

#include <gtest/gtest.h>

#include <variant>

#include "connection/write_ledger.h"
#include "util/log.h"

namespace orlith::connection {
namespace {

using graph::edge::EdgeAssertion;
using testing::edge;
using testing::kOpenEnd;
using testing::month;
using testing::stamp;

// Each case pins the estimate in nanoseconds: no rows costs nothing, 2,872 and 2,873 rows fall
// just under and just over 250 ms, and the largest count saturates at the maximum instead of
// wrapping.
TEST(BulkHold, EstimateGrowsWithTheBatch) {
  const struct {
    std::uint64_t rows;
    std::uint64_t nanos;
  } cases[] = {{0, 0},
               {1, 7'400},
               {2, 29'280},
               {3, 43'920},
               {4, 87'520},
               {1'000, 72'560'000},
               {4'096, 386'170'880},
               {2'872, 249'978'880},
               {2'873, 250'065'920},
               {~std::uint64_t{0}, ~std::uint64_t{0}}};
  for (const auto& c : cases) EXPECT_EQ(estimated_bulk_hold(c.rows).count(), c.nanos) << c.rows;
}

// The two sizes straddle the quarter-second line: 2,872 rows estimate 249,978,880 ns and stay
// silent, while 2,873 rows estimate 250,065,920 ns and log exactly one warning.
TEST(BulkHold, WarnsOnlyAboveAQuarterSecond) {
  for (std::size_t rows : {std::size_t{2'872}, std::size_t{2'873}}) {
    // A fresh capture per size, so the first batch's events cannot reach the second batch's
    // checks.
    log::ScopedCapture capture;
    const std::vector<EdgeAssertion> batch(rows, edge(month(1)));
    warn_if_long_hold(batch);
    const auto events = capture.events();
    if (rows == 2'872) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].target, "orlith::connection");
    // The message gives the estimate with its fraction (250,065,920 ns reads as 250.06592ms),
    // while the estimated_hold_ms field below holds only the whole 250.
    EXPECT_EQ(events[0].message,
              "write_bulk_atomic will hold the write actor for roughly 250.06592ms — it is atomic by contract "
              "(D-014) and cannot be chunked. Every other writer waits that long. Use bulk_import if the batch does "
              "not need to be all-or-nothing.");
    EXPECT_EQ(*events[0].field("rows"), "2873");
    EXPECT_EQ(*events[0].field("estimated_hold_ms"), "250");
  }
}

TEST(BatchLineages, DistinctInFirstSeenOrder) {
  // An empty batch still names the default lineage "main"; a row with no lineage counts as "main",
  // and each name appears once, where it is first seen.
  EXPECT_EQ(distinct_branches({}), std::vector<std::string>{"main"});
  const std::vector<EdgeAssertion> batch{edge(month(1), kOpenEnd, "b1"), edge(month(1)), edge(month(2), kOpenEnd, "b1"),
                                         edge(month(1), kOpenEnd, "b2")};
  EXPECT_EQ(distinct_branches(batch), (std::vector<std::string>{"b1", "main", "b2"}));
}

// Months by number; a `to` of 0 makes the row open-ended, and an unset branch leaves the row on
// the default lineage.
struct Row {
  int from;
  int to;  // 0: open
  std::optional<std::string> branch = std::nullopt;
};

std::vector<EdgeAssertion> batch_of(const std::vector<Row>& rows) {
  std::vector<EdgeAssertion> out;
  // The 0 sentinel becomes kOpenEnd; every row is built on the same edge, so only interval and
  // lineage tell rows apart.
  for (const Row& r : rows) out.push_back(edge(month(r.from), r.to == 0 ? std::string(kOpenEnd) : month(r.to), r.branch));
  return out;
}

// Touching ends pass, so an interval excludes its end. Two open rows with different starts pass
// here and are left to the single-open trigger. An empty row does not shorten the running end, and
// a reversed row never collides.
TEST(InBatchOverlap, RowsOfOneKeyAndLineage) {
  const struct {
    const char* name;
    std::vector<Row> rows;
    // nothing: passes; else (valid_from, existing_from) months of the refusal.
    std::optional<std::pair<int, int>> refused;
  } cases[] = {
      {"overlap", {{1, 3}, {2, 4}}, std::pair{2, 1}},
      {"overlap in the other order", {{2, 4}, {1, 3}}, std::pair{2, 1}},
      {"touching", {{1, 3}, {3, 4}}, std::nullopt},
      {"same start and end", {{2, 4}, {5, 9}, {2, 4}}, std::pair{2, 2}},
      {"two open rows of one start", {{1, 0}, {1, 0}}, std::pair{1, 1}},
      {"two empty rows of one start", {{3, 3}, {3, 3}}, std::pair{3, 3}},
      {"no lineage and \"main\" are one", {{1, 3}, {1, 3, "b1"}, {1, 3, "main"}}, std::pair{1, 1}},
      {"same start, one on another lineage", {{1, 3}, {1, 3, "b1"}}, std::nullopt},
      {"open row inside an earlier closed row", {{1, 3}, {2, 0}}, std::pair{2, 1}},
      {"open row after an ended closed row", {{1, 3}, {4, 0}}, std::nullopt},
      {"two open rows are the trigger's", {{1, 0}, {2, 0}}, std::nullopt},
      {"closed row inside an earlier open row", {{1, 0}, {2, 3}}, std::pair{2, 1}},
      {"an open and a closed row of one start", {{1, 5}, {1, 0}, {3, 0}}, std::pair{1, 1}},
      {"a short and a long row of one start", {{1, 2}, {1, 9}, {5, 6}}, std::pair{1, 1}},
      {"an empty row does not lower the running end", {{1, 9}, {3, 3}, {5, 6}}, std::pair{5, 1}},
      {"a reversed row collides with nothing", {{1, 6}, {3, 2}}, std::nullopt},
      {"other lineages never collide", {{1, 3}, {2, 4, "b1"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // This check sees the batch alone; stored rows play no part in it.
    auto r = reject_overlaps_within(batch_of(c.rows));
    if (!c.refused) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    ASSERT_EQ(r.error().kind(), error::Kind::OverlappingInterval) << c.name;
    // The kind assertion above ends the case before this pointer is read for any other error.
    const error::Overlap* o = r.error().overlap();
    EXPECT_EQ(o->valid_from, month(c.refused->first)) << c.name;
    EXPECT_EQ(o->existing_from, month(c.refused->second)) << c.name;
    // Set for collisions between rows of one batch; a collision with a stored row reports false,
    // as the atomic test below shows.
    EXPECT_TRUE(o->within_batch) << c.name;
  }
}

// Writes through the ledger fixture's state and connection, each call taking the next stamp, so
// each batch is recorded under a stamp of its own.
class AtomicBatch : public testing::WriteLedger {
 protected:
  Result<std::size_t> write(const std::vector<EdgeAssertion>& batch) {
    return write_edges_atomic(state_, conn_, batch, next_stamp());
  }
  // Used to prove that a refused batch left no row behind.
  std::int64_t links_count() { return count("SELECT COUNT(*) FROM links"); }
};

TEST_F(AtomicBatch, EmptyBatchTouchesNothing) {
  // An empty batch returns zero rows written and never loads the lineages.
  EXPECT_EQ(ORLITH_ASSERT_OK(write({})), 0u);
  EXPECT_FALSE(state_.has_lineages());
}

// Three rows on two edges: 1–3 and 3–open touch on one edge, and the third row is open toward "c".
// All are recorded under the one stamp, and the single-row statement caches stay empty because the
// batch prepares its own.
TEST_F(AtomicBatch, AllRowsShareTheStampAndTheCachedStatementsStayAlone) {
  std::vector<EdgeAssertion> batch = batch_of({{1, 3}, {3, 0}});
  batch.push_back(edge(month(1), kOpenEnd, std::nullopt, "c"));
  EXPECT_EQ(ORLITH_ASSERT_OK(write(batch)), 3u);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT recorded_at) FROM links"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM links_current WHERE recorded_at = '" + stamp(1) + "'"), 3);
  EXPECT_EQ(state_.cached_guard(), nullptr);
  EXPECT_EQ(state_.cached_insert(), nullptr);
  EXPECT_TRUE(state_.has_lineages());
}

TEST_F(AtomicBatch, BatchesKeepTheirOwnStatementsUntilTheTablesAreRewritten) {
  ORLITH_ASSERT_OK(write(batch_of({{1, 3}})));
  const sqlite::Statement* insert = state_.cached_batch_insert();
  ASSERT_NE(insert, nullptr);
  fork("b1", stamp(1));
  std::vector<EdgeAssertion> two_lineages = batch_of({{3, 4}});
  two_lineages.push_back(edge(month(1), kOpenEnd, "b1", "c"));
  // The second batch mixes "main" and "b1", so its lineages are read as a forked set.
  ORLITH_ASSERT_OK(write(two_lineages));
  // The same insert; a guard per lineage and shape the batches wrote with: "main" alone
  // before the fork, then "main" and "b1" read as a forked batch.
  EXPECT_EQ(state_.cached_batch_insert(), insert);
  // The guard cache is keyed by lineage and shape: "main" before the fork, then "main" and "b1"
  // together as a forked batch, make three entries.
  EXPECT_EQ(state_.cached_batch_guards(), 3u);
  ORLITH_ASSERT_OK(write(batch_of({{5, 6}})));  // "main" alone is now a root: one more
  ORLITH_ASSERT_OK(write(batch_of({{6, 7}})));
  // The second "main"-only write reuses the root guard added by the first, so the count stays at
  // four.
  EXPECT_EQ(state_.cached_batch_guards(), 4u);
  EXPECT_EQ(state_.cached_batch_insert(), insert);
  // Dropping the statements clears the shared insert and every guard at once.
  state_.forget_statements();
  EXPECT_EQ(state_.cached_batch_insert(), nullptr);
  EXPECT_EQ(state_.cached_batch_guards(), 0u);
}

TEST_F(AtomicBatch, ARefusedBatchLeavesNoRow) {
  // The fork is taken at stamp(0), before main's 1–3 row is written, so "b1" inherits nothing.
  fork("b1", stamp(0));
  ORLITH_ASSERT_OK(write(batch_of({{1, 3}})));
  ASSERT_EQ(links_count(), 1);

  std::vector<EdgeAssertion> missing_endpoint = batch_of({{5, 6}});
  missing_endpoint.push_back(edge(month(1), kOpenEnd, std::nullopt, "nowhere"));

  // Each case must fail without adding a row and without leaving a transaction open. "Second open
  // interval" passes the in-batch check, because the open rows on main start at 5 and 8 and the
  // one on "b1" is on another lineage, so it is the single-open rule that refuses it.
  const struct {
    const char* name;
    std::vector<EdgeAssertion> batch;
    std::variant<error::Kind, DbError> expected;
  } cases[] = {
      {"last row meets a stored interval", batch_of({{5, 6}, {6, 7}, {2, 4}}), error::Kind::OverlappingInterval},
      {"rows overlap each other", batch_of({{5, 7}, {6, 8}}), error::Kind::OverlappingInterval},
      {"unregistered lineage", batch_of({{5, 6}, {5, 6, "nope"}}), DbError::unknown_branch("nope")},
      {"missing endpoint", missing_endpoint, DbError::not_found("nowhere")},
      {"same key and start share the stamp", batch_of({{5, 6}, {5, 7}}), error::Kind::OverlappingInterval},
      {"second open interval", batch_of({{5, 0}, {5, 0, "b1"}, {8, 0}}), error::Kind::SingleOpenViolation},
  };
  for (const auto& c : cases) {
    auto r = write(c.batch);
    ASSERT_FALSE(r) << c.name;
    if (const auto* kind = std::get_if<error::Kind>(&c.expected)) {
      EXPECT_EQ(r.error().kind(), *kind) << c.name << ": " << r.error().message();
    } else {
      EXPECT_EQ(r.error(), std::get<DbError>(c.expected)) << c.name << ": " << r.error().message();
    }
    EXPECT_EQ(links_count(), 1) << c.name;
    EXPECT_FALSE(conn_.in_transaction()) << c.name;
  }
  // The stored collision is reported as such.
  auto stored = write(batch_of({{5, 6}, {2, 4}}));
  // Against the stored 1–3 row, the refusal is marked as not within the batch and names the stored
  // start.
  ASSERT_FALSE(stored);
  EXPECT_FALSE(stored.error().overlap()->within_batch);
  EXPECT_EQ(stored.error().overlap()->existing_from, month(1));
}

// Two rows of one edge and start, whatever else they say, would be one row of `links`
// under the batch's stamp: the later row is refused naming the earlier, before the
// lineages are even read, never by the table's key.
TEST_F(AtomicBatch, RowsOfOneStartAreRefusedNamingBoth) {
  // Takes the edge by value, so `first` is left unchanged.
  const auto with = [](EdgeAssertion e, double weight, std::string properties) {
    e.weight = weight;
    e.properties = std::move(properties);
    return e;
  };
  const EdgeAssertion first = edge(month(1), month(3));
  const struct {
    const char* name;
    EdgeAssertion second;
  } cases[] = {
      {"the same row twice", first},
      {"another weight", with(first, 0.5, "{}")},
      {"other properties", with(first, 1.0, R"({"src":"x"})")},
      {"another end", edge(month(1), month(5))},
      {"open", edge(month(1))},
  };
  for (const auto& c : cases) {
    // The month 7–8 row comes first and is valid, so the refusal must name the third row against
    // the second, whatever their weight, properties or end.
    auto r = write({edge(month(7), month(8)), first, c.second});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), DbError::overlapping_interval(error::Overlap::make(
                             "a", "b", "KNOWS", {c.second.valid_from, c.second.valid_to}, {month(1), month(3)}, true)))
        << c.name << ": " << r.error().message();
    EXPECT_EQ(links_count(), 0) << c.name;
    // The refusal comes before the lineages are loaded.
    EXPECT_FALSE(state_.has_lineages()) << c.name;
  }
}

TEST_F(AtomicBatch, AForkedLineageInTheBatchReadsItsInheritance) {
  ORLITH_ASSERT_OK(write(batch_of({{1, 3}})));
  fork("b1", stamp(5));
  // Stamps are given explicitly so that main's 3–4 row is recorded after the fork at stamp(5).
  ORLITH_ASSERT_OK(write_edges_atomic(state_, conn_, batch_of({{3, 4}}), stamp(6)));  // main, after the fork

  // Main's row recorded after the fork is not b1's to collide with; the one before is.
  auto r = write_edges_atomic(state_, conn_, batch_of({{7, 8}, {3, 5, "b1"}, {2, 3, "b1"}}), stamp(7));
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), error::Kind::OverlappingInterval);
  EXPECT_EQ(r.error().overlap()->valid_from, month(2));
  EXPECT_EQ(r.error().overlap()->existing_from, month(1));
  // The batch without 2–3 commits both of its rows.
  EXPECT_EQ(ORLITH_ASSERT_OK(write_edges_atomic(state_, conn_, batch_of({{7, 8}, {3, 5, "b1"}}), stamp(8))), 2u);
}

TEST_F(AtomicBatch, AForkedLineageMeetsTheOpenIntervalItInherits) {
  ORLITH_ASSERT_OK(write(batch_of({{1, 0}})));
  fork("b1", stamp(5));
  // "b1" inherits main's open row from month 1, so a second open row on "b1" breaks the
  // single-open rule and nothing is added.
  auto r = write_edges_atomic(state_, conn_, batch_of({{2, 0, "b1"}}), stamp(6));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DbError::single_open_violation("a", "b", "KNOWS"));
  EXPECT_EQ(links_count(), 1);
}

}  // namespace
}  // namespace orlith::connection
