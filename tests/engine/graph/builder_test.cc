// The walk request: the mode and instant resolution, and what the id walk reaches on a
// ledger file (depth, retired and non-concept nodes, limits counted in walk rows,
// valid-time bounds, lineages and recorded instants).
#include "graph/builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/walk_ledger.h"

namespace orlith::graph::builder {
namespace {

using testing::kWalkNow;
using testing::stamp;
using testing::WalkLedger;

TraversalBuilder walk(const char* start, std::uint64_t depth, double min_weight = 0.0) {
  return TraversalBuilder(start, depth, min_weight);
}

TEST(TraversalBuilderModes, ResolvedModeAndInstants) {
  using Which = error::StatedInstants::Which;
  const std::string v = "2021-01-01T00:00:00.000000Z";
  EXPECT_EQ(walk("a", 1).resolved_mode(), AttributeMode::Current);
  EXPECT_EQ(walk("a", 1).as_of_valid(v).attribute_mode(AttributeMode::Omit).resolved_mode(), AttributeMode::Omit);
  struct Case {
    TraversalBuilder builder;
    Which which;
  };
  for (const auto& c : {Case{walk("a", 1).as_of_valid(v), Which::Valid},
                        Case{walk("a", 1).as_of_recorded(stamp(1)), Which::Recorded},
                        Case{walk("a", 1).as_of_valid(v).as_of_recorded(stamp(1)), Which::Both}}) {
    auto mode = c.builder.resolved_mode();
    ASSERT_FALSE(mode);
    ASSERT_EQ(mode.error().kind(), error::Kind::AttributeModeUnstated);
    EXPECT_EQ(mode.error().stated_instants()->which(), c.which);
  }
  EXPECT_EQ(walk("a", 1).instants(kWalkNow), (AsOf{kWalkNow, std::nullopt}));
  EXPECT_EQ(walk("a", 1).as_of_valid(v).as_of_recorded(stamp(2)).instants(kWalkNow), (AsOf{v, stamp(2)}));
}

TEST(TraversalBuilderSetters, LvalueSettersLeaveTheOriginal) {
  const auto base = walk("a", 1);
  const auto limited = base.limit(4).content(true);
  EXPECT_FALSE(base.limit());
  EXPECT_FALSE(base.content());
  EXPECT_EQ(limited.limit(), 4u);
  EXPECT_TRUE(limited.content());
  EXPECT_EQ(limited.edge_types({"A"}).edge_types({"B", "C"}).edge_types(), (std::vector<std::string>{"B", "C"}));
}

class IdWalk : public WalkLedger {
 protected:
  std::vector<std::string> ids(const TraversalBuilder& b) { return explained(b).ids; }
  WalkIds explained(const TraversalBuilder& b) { return ORLITH_ASSERT_OK(b.execute_ids_explained(conn_, kWalkNow)); }
};

using Ids = std::vector<std::string>;

TEST_F(IdWalk, DepthBoundsTheReachedNodes) {
  add_concepts({"a", "b", "c", "d"});
  link("a", "b");
  link("b", "c");
  link("c", "d");
  EXPECT_EQ(ids(walk("a", 0)), Ids{"a"});
  EXPECT_EQ(ids(walk("a", 2)), (Ids{"a", "b", "c"}));
  EXPECT_EQ(ids(walk("b", 5)), (Ids{"b", "c", "d"}));
}

TEST_F(IdWalk, RetiredAndForeignNodesLeadOnButAreNotReported) {
  add_concepts({"a", "b", "c"});
  link("a", "b");
  link("b", "c");
  retire("b", stamp(2));
  EXPECT_EQ(ids(walk("a", 2)), (Ids{"a", "c"}));
  retire("a", stamp(3));
  EXPECT_EQ(ids(walk("a", 0)), Ids{});
  EXPECT_EQ(ids(walk("a", 2)), Ids{"c"});

  // An identifier that is no concept at all (only a ledger without its foreign keys
  // can hold a link from one) still leads on.
  ORLITH_ASSERT_OK(conn_.execute("PRAGMA foreign_keys = OFF"));
  link("ghost", "c");
  EXPECT_EQ(ids(walk("ghost", 1)), Ids{"c"});
  EXPECT_EQ(ids(walk("nobody", 3)), Ids{});
}

TEST_F(IdWalk, LimitCountsWalkRowsIncludingRepeatedDepths) {
  add_concepts({"a", "b"});
  link("a", "b");
  link("b", "a");
  // Walk rows (a,0) (b,1) (a,2) (b,3): four rows, two nodes reported.
  struct Case {
    std::optional<std::uint64_t> limit;
    Ids ids;
    WalkOutcome outcome;
  };
  for (const auto& c : {Case{std::nullopt, {"a", "b"}, WalkOutcome::Complete},
                        Case{5, {"a", "b"}, WalkOutcome::Complete},
                        Case{4, {"a", "b"}, WalkOutcome::Truncated},  // exactly the limit: nothing cut
                        Case{3, {"a", "b"}, WalkOutcome::Truncated},
                        Case{1, {"a"}, WalkOutcome::Truncated},
                        Case{0, {}, WalkOutcome::Truncated}}) {
    SCOPED_TRACE(c.limit.value_or(99));
    auto b = walk("a", 3);
    if (c.limit) b = std::move(b).limit(*c.limit);
    auto got = explained(b);
    EXPECT_EQ(got.ids, c.ids);
    EXPECT_EQ(got.outcome, c.outcome);
  }
}

TEST_F(IdWalk, LimitWithNoLiveNodeAnswersNothing) {
  add_concepts({"a", "b"});
  link("a", "b");
  retire("a", stamp(2));
  retire("b", stamp(3));
  auto got = explained(walk("a", 1).limit(2));
  EXPECT_EQ(got.ids, Ids{});
  EXPECT_EQ(got.outcome, WalkOutcome::Truncated);
  got = explained(walk("a", 1).limit(3));
  EXPECT_EQ(got.outcome, WalkOutcome::Complete);
}

TEST_F(IdWalk, ValidInstantWeightAndTypeFilters) {
  add_concepts({"a", "b", "c", "d", "e"});
  const std::string t = "2022-01-01T00:00:00.000000Z";
  link({.source = "a", .target = "b", .valid_to = t});    // ends at t: not followed at t
  link({.source = "a", .target = "c", .valid_from = t});  // starts at t: followed at t
  link("a", "d", 0.25);
  link("a", "e", 1.0, "OTHER");
  EXPECT_EQ(ids(walk("a", 1).as_of_valid(t)), (Ids{"a", "c", "d", "e"}));
  EXPECT_EQ(ids(walk("a", 1).as_of_valid("2021-01-01T00:00:00.000000Z")), (Ids{"a", "b", "d", "e"}));
  // Unset, the caller's now decides: the link to b ended before it.
  EXPECT_EQ(ids(walk("a", 1)), (Ids{"a", "c", "d", "e"}));
  EXPECT_EQ(ids(walk("a", 1, 0.5)), (Ids{"a", "c", "e"}));
  EXPECT_EQ(ids(walk("a", 1).edge_types({"OTHER"})), (Ids{"a", "e"}));
  EXPECT_EQ(ids(walk("a", 1).edge_types({"OTHER", "REL"})), (Ids{"a", "c", "d", "e"}));
}

TEST_F(IdWalk, LineagesAndUnknownLineage) {
  add_concepts({"a", "b", "c"});
  link("a", "b");
  fork("b1", "main", stamp(5));
  link({.source = "a", .target = "c", .recorded_at = stamp(6), .branch = "b1"});
  fork("b2", "b1", stamp(7));
  link({.source = "b", .target = "c", .recorded_at = stamp(8), .branch = "b1"});  // after b2's fork

  EXPECT_EQ(ids(walk("a", 2)), (Ids{"a", "b"}));  // unset: "main"
  EXPECT_EQ(ids(walk("a", 2).branch("main")), (Ids{"a", "b"}));
  EXPECT_EQ(ids(walk("a", 2).branch("b1")), (Ids{"a", "b", "c"}));
  EXPECT_EQ(ids(walk("b", 1).branch("b2")), Ids{"b"});
  EXPECT_EQ(ids(walk("a", 1).branch("b2")), (Ids{"a", "b", "c"}));
  // The forked lineage at a recorded instant before its own link.
  EXPECT_EQ(ids(walk("a", 1).branch("b1").as_of_recorded(stamp(5))), (Ids{"a", "b"}));

  auto unknown = walk("a", 1).branch("nope").execute_ids_explained(conn_, kWalkNow);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), error::Kind::UnknownBranch);
}

TEST_F(IdWalk, RecordedInstantReadsThePastBelief) {
  add_concepts({"a", "b", "c"});
  link("a", "b");
  link({.source = "a", .target = "c", .recorded_at = stamp(5)});
  EXPECT_EQ(ids(walk("a", 1).as_of_recorded(stamp(3))), (Ids{"a", "b"}));
  EXPECT_EQ(ids(walk("a", 1).as_of_recorded(stamp(5)).limit(10)), (Ids{"a", "b", "c"}));

  mark_log_gap();
  auto cold = walk("a", 1).as_of_recorded(stamp(3)).execute_ids_explained(conn_, kWalkNow);
  ASSERT_FALSE(cold);
  EXPECT_EQ(cold.error(), DbError::recorded_instant_unreachable(stamp(3)));
  // At or after the newest stamp the hot log still answers.
  EXPECT_EQ(ids(walk("a", 1).as_of_recorded(stamp(5))), (Ids{"a", "b", "c"}));
}

}  // namespace
}  // namespace orlith::graph::builder
