// Writer metrics: bucket edges, the budget rule and its exempt kinds, the packed
// longest turn, queue depths and starvation runs, and the two ordered reports.
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <numeric>

namespace orlith::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Looks up a kind's entry by the enum's underlying value. This relies on the snapshot laying its
// kinds out in enum order, which the fresh-counters test checks entry by entry.
const KindSnapshot& of(const MetricsSnapshot& s, CommandKind kind) { return s.kinds[static_cast<std::size_t>(kind)]; }

TEST(Metrics, FreshCountersReportTwentyOneEmptyKinds) {
  ActorMetrics metrics;
  const MetricsSnapshot s = metrics.snapshot();
  // This is an ASSERT rather than an EXPECT because the loop below indexes every position up to
  // kCommandKinds.
  ASSERT_EQ(s.kinds.size(), kCommandKinds);
  for (std::size_t i = 0; i < kCommandKinds; ++i) {
    EXPECT_EQ(s.kinds[i].kind, static_cast<CommandKind>(i));
    // The whole entry must equal a default KindSnapshot that carries only its kind, so every
    // count, mean, longest and bucket starts at zero.
    EXPECT_EQ(s.kinds[i], KindSnapshot{.kind = static_cast<CommandKind>(i)});
  }
  EXPECT_FALSE(s.longest);
  EXPECT_EQ(s.turns, 0u);
  EXPECT_EQ(s.high_depth_mean, 0.0);
  EXPECT_EQ(s.low_depth_mean, 0.0);
  EXPECT_TRUE(s.budget_violations().empty());
  EXPECT_TRUE(s.exempt_costs().empty());
}

TEST(Metrics, KindNamesAndExemptions) {
  EXPECT_EQ(name(CommandKind::AssertEdge), "assert_edge");
  EXPECT_EQ(name(CommandKind::Shutdown), "shutdown");
  EXPECT_EQ(name(CommandKind::ShadowSwap), "shadow_swap");
  std::vector<std::string_view> exempt;
  // Walking the indices upward keeps the collected names in enum order, which is the order the
  // expected list is written in.
  for (std::size_t i = 0; i < kCommandKinds; ++i) {
    if (budget_exempt(*kind_at(i))) exempt.push_back(name(*kind_at(i)));
  }
  EXPECT_EQ(exempt, (std::vector<std::string_view>{"write_bulk_atomic", "rebuild_current", "archive", "rehydrate",
                                                   "checkpoint", "archive_branch", "shadow_swap"}));
  // One past the last index answers nothing, so callers can use kind_at to probe a raw index.
  EXPECT_FALSE(kind_at(kCommandKinds));
}

TEST(Metrics, BucketEdgesAreInclusive) {
  const struct {
    std::uint64_t micros;
    std::size_t bucket;
  } cases[] = {{0, 0},       {100, 0},     {101, 1},     {300, 1},         {301, 2},         {3'000, 3},
               {3'001, 4},   {300'000, 7}, {300'001, 8}, {1'000'000, 8},   {1'000'001, 9},   {kMaxTurnMicros, 9}};
  // Each bucket's upper edge is inclusive. For example, 100 µs stays in bucket 0 and 101 µs moves
  // to bucket 1, and 1,000,000 µs is still in bucket 8. The largest packable count lands in bucket
  // 9 like anything above 1,000,000.
  for (const auto& c : cases) EXPECT_EQ(bucket_of(c.micros), c.bucket) << c.micros;
}

TEST(Metrics, TurnMicrosTruncateAndSaturate) {
  EXPECT_EQ(turn_micros(nanoseconds(999)), 0u);
  EXPECT_EQ(turn_micros(nanoseconds(1'999)), 1u);
  EXPECT_EQ(turn_micros(nanoseconds(-5'000)), 0u);
  // 9,223,372,036,854,775,807 ns divided by 1,000 with the remainder dropped gives
  // 9,223,372,036,854,775 µs. Before that, 1,999 ns truncates to 1 µs and a negative duration
  // reports 0.
  EXPECT_EQ(turn_micros(nanoseconds::max()), 9'223'372'036'854'775u);
  // A caller's own count beyond the packable range is pinned, so the kind byte survives.
  ActorMetrics metrics;
  metrics.record_turn(CommandKind::Checkpoint, ~std::uint64_t{0}, nanoseconds(0));
  const auto s = metrics.snapshot();
  ASSERT_TRUE(s.longest);
  EXPECT_EQ(s.longest->first, CommandKind::Checkpoint);
  // The count is compared as a signed microseconds count. All ones, 2^64−1, comes back as
  // kMaxTurnMicros.
  EXPECT_EQ(s.longest->second.count(), static_cast<std::int64_t>(kMaxTurnMicros));
}

TEST(Metrics, RecordingATurnFillsItsKind) {
  ActorMetrics metrics;
  metrics.record_turn(CommandKind::RetireEdge, microseconds(150));
  metrics.record_turn(CommandKind::RetireEdge, microseconds(51));
  const MetricsSnapshot s = metrics.snapshot();
  const KindSnapshot& k = of(s, CommandKind::RetireEdge);
  EXPECT_EQ(k.turns, 2u);
  EXPECT_EQ(k.mean, microseconds(100));  // 201 / 2, remainder dropped
  EXPECT_EQ(k.longest, microseconds(150));
  EXPECT_EQ(k.buckets[0], 1u);
  // 150 µs falls in bucket 1 (101 to 300) and 51 µs falls in bucket 0 (up to 100), one turn each.
  EXPECT_EQ(k.buckets[1], 1u);
  EXPECT_EQ(std::accumulate(k.buckets.begin(), k.buckets.end(), std::uint64_t{0}), k.turns);
  EXPECT_EQ(s.turns, 2u);
  ASSERT_TRUE(s.longest);
  EXPECT_EQ(*s.longest, std::make_pair(CommandKind::RetireEdge, microseconds(150)));
}

TEST(Metrics, BudgetIsJudgedOnTheExactElapsedTime) {
  const struct {
    CommandKind kind;
    nanoseconds elapsed;
    std::uint64_t over;
  } cases[] = {
      {CommandKind::AssertEdge, milliseconds(3), 0},                  // exactly the budget
      {CommandKind::AssertEdge, milliseconds(3) + nanoseconds(1), 1},  // same microseconds, one ns over
      {CommandKind::AssertEdge, milliseconds(5), 1},
      {CommandKind::Checkpoint, milliseconds(5), 0},                   // exempt
  };
  // A fresh ActorMetrics for each case keeps one case's over-budget count from leaking into the
  // next.
  for (const auto& c : cases) {
    ActorMetrics metrics;
    metrics.record_turn(c.kind, c.elapsed);
    EXPECT_EQ(of(metrics.snapshot(), c.kind).over_budget, c.over) << name(c.kind) << " " << c.elapsed.count();
  }
}

TEST(Metrics, ExemptKindsReachOnlyTheExemptReport) {
  ActorMetrics metrics;
  metrics.record_turn(CommandKind::Checkpoint, milliseconds(5));
  metrics.record_turn(CommandKind::Archive, milliseconds(5));
  metrics.record_turn(CommandKind::Rehydrate, milliseconds(9));
  metrics.record_turn(CommandKind::AssertEdge, milliseconds(5));
  const MetricsSnapshot s = metrics.snapshot();

  const auto violations = s.budget_violations();
  // AssertEdge's 5 ms is over its 3 ms budget. The checkpoint, archive and rehydrate turns are
  // exempt, so they never count as violations whatever their length.
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0].kind, CommandKind::AssertEdge);

  std::vector<CommandKind> exempt;
  for (const auto& k : s.exempt_costs()) exempt.push_back(k.kind);
  // Longest first; archive and checkpoint tie and keep kind order.
  EXPECT_EQ(exempt, (std::vector<CommandKind>{CommandKind::Rehydrate, CommandKind::Archive, CommandKind::Checkpoint}));
}

TEST(Metrics, ViolationsMostFirstTiesInKindOrder) {
  ActorMetrics metrics;
  for (int i = 0; i < 2; ++i) metrics.record_turn(CommandKind::Fork, milliseconds(4));
  for (int i = 0; i < 2; ++i) metrics.record_turn(CommandKind::RetireEdge, milliseconds(4));
  for (int i = 0; i < 3; ++i) metrics.record_turn(CommandKind::Optimize, milliseconds(4));
  metrics.record_turn(CommandKind::AssertEdge, milliseconds(1));
  std::vector<CommandKind> order;
  for (const auto& k : metrics.snapshot().budget_violations()) order.push_back(k.kind);
  // Optimize has three violations and leads. RetireEdge and Fork tie at two, and RetireEdge comes
  // first. AssertEdge's 1 ms turn is within budget, so it does not appear.
  EXPECT_EQ(order, (std::vector<CommandKind>{CommandKind::Optimize, CommandKind::RetireEdge, CommandKind::Fork}));
}

TEST(Metrics, LongestTurnIsPackedWithItsKind) {
  ActorMetrics metrics;
  // Below a whole microsecond nothing is reported.
  metrics.record_turn(CommandKind::ShadowSwap, nanoseconds(900));
  // 900 ns truncates to 0 µs, so the snapshot still reports no longest turn.
  EXPECT_FALSE(metrics.snapshot().longest);
  // Of two equally long turns the larger kind value stays.
  metrics.record_turn(CommandKind::Fork, microseconds(40));
  metrics.record_turn(CommandKind::AssertEdge, microseconds(40));
  auto s = metrics.snapshot();
  ASSERT_TRUE(s.longest);
  EXPECT_EQ(*s.longest, std::make_pair(CommandKind::Fork, microseconds(40)));
  // A strictly longer turn replaces the held one regardless of which kind value is larger.
  metrics.record_turn(CommandKind::AssertEdge, microseconds(41));
  s = metrics.snapshot();
  EXPECT_EQ(*s.longest, std::make_pair(CommandKind::AssertEdge, microseconds(41)));
}

TEST(Metrics, QueueDepthsAndStarvationRuns) {
  ActorMetrics metrics;
  metrics.record_depths(3, 0);
  metrics.record_depths(1, 4);
  metrics.record_depths(0, 2);
  metrics.record_depths(0, 0);

  metrics.record_high_turn(2);  // run 1
  metrics.record_high_turn(2);  // run 2
  metrics.record_high_turn(0);  // low queue empty: not starving it, run unchanged
  metrics.record_high_turn(1);  // run 3
  metrics.record_low_turn();    // run ends
  metrics.record_high_turn(1);  // run 1 again

  const MetricsSnapshot s = metrics.snapshot();
  EXPECT_EQ(s.depth_samples, 4u);
  // High depths are 3, 1, 0 and 0, giving a mean of 1.0 and a max of 3. Low depths are 0, 4, 2 and
  // 0, giving a mean of 1.5 and a max of 4.
  EXPECT_DOUBLE_EQ(s.high_depth_mean, 1.0);
  EXPECT_EQ(s.high_depth_max, 3u);
  EXPECT_DOUBLE_EQ(s.low_depth_mean, 1.5);
  EXPECT_EQ(s.low_depth_max, 4u);
  // Only high turns taken while the low queue held work count: 2, 2 and 1, then 1 again after the
  // reset, for four in all. The longest unbroken run is 3.
  EXPECT_EQ(s.low_starved_turns, 4u);
  EXPECT_EQ(s.low_starved_run_max, 3u);
  EXPECT_EQ(s.turns, 0u);  // depth and starvation figures are not turns
}

}  // namespace
}  // namespace orlith::metrics
