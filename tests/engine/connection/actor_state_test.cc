// The stored-interval overlap rule on each lineage shape, and what the actor's caches
// keep, rebuild and forget between single assertions.
#include "connection/actor_state.h"

#include <gtest/gtest.h>

#include <variant>

#include "connection/write_ledger.h"

namespace orlith::connection {
namespace {

using testing::edge;
using testing::kOpen;
using testing::month;
using testing::stamp;

struct Stored {
  int from;
  int to;  // 0: open
  std::string target = "b";
};

struct OverlapCase {
  const char* name;
  std::vector<Stored> stored;
  Stored asserted;
  // "ok", "single_open", or the existing_from month of the expected overlap.
  std::variant<const char*, int> expected;
};

std::string end_of(int m) { return m == 0 ? std::string(kOpen) : month(m); }

class OverlapRule : public testing::WriteLedger, public ::testing::WithParamInterface<bool> {};

// With a second lineage registered, "main" is read as a root and its guard filters on
// the lineage; without, it is the single lineage and reads links_current whole.
TEST_P(OverlapRule, StoredIntervalsOfTheKey) {
  const OverlapCase cases[] = {
      {"overlaps a later stored start", {{3, 9}}, {1, 6}, 3},
      {"touching passes", {{1, 6}}, {6, 9}, "ok"},
      {"open after a closed interval still running", {{1, 3}}, {2, 0}, 1},
      {"closed inside a stored open interval", {{1, 0}}, {2, 3}, 1},
      {"two open intervals are the trigger's", {{1, 0}}, {2, 0}, "single_open"},
      {"same start with another end is a restatement", {{1, 3}}, {1, 5}, "ok"},
      {"another key never collides", {{1, 3, "c"}}, {2, 4}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reopen();
    if (GetParam()) fork("other", stamp(0));
    for (const Stored& s : c.stored) {
      ORLITH_ASSERT_OK(assert_edge(edge(month(s.from), end_of(s.to), std::nullopt, s.target)));
    }
    auto r = assert_edge(edge(month(c.asserted.from), end_of(c.asserted.to)));
    if (std::holds_alternative<int>(c.expected)) {
      ASSERT_FALSE(r);
      ASSERT_EQ(r.error().kind(), error::Kind::OverlappingInterval) << r.error().message();
      const error::Overlap* o = r.error().overlap();
      EXPECT_EQ(o->existing_from, month(std::get<int>(c.expected)));
      EXPECT_EQ(o->valid_from, month(c.asserted.from));
      EXPECT_FALSE(o->within_batch);
    } else if (std::string_view(std::get<const char*>(c.expected)) == "single_open") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), error::Kind::SingleOpenViolation) << r.error().message();
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, OverlapRule, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Root" : "Single"; });

using ActorStateTest = testing::WriteLedger;

TEST_F(ActorStateTest, ARootDoesNotSeeAnotherLineagesRows) {
  fork("other", stamp(0));
  ORLITH_ASSERT_OK(assert_edge(edge(month(1), month(3), "other")));
  EXPECT_TRUE(assert_edge(edge(month(2), month(4))));
}

TEST_F(ActorStateTest, AForkedLineageInheritsWhatItsParentRecordedBeforeTheFork) {
  ORLITH_ASSERT_OK(assert_edge(edge(month(1), kOpen), stamp(1)));
  ORLITH_ASSERT_OK(assert_edge(edge(month(1), month(3), std::nullopt, "c"), stamp(2)));
  fork("b1", stamp(10));
  ORLITH_ASSERT_OK(assert_edge(edge(month(1), month(3), std::nullopt, "d"), stamp(12)));

  // Recorded by the parent before the fork: stored for b1.
  auto inherited = assert_edge(edge(month(2), month(4), "b1", "c"), stamp(14));
  ASSERT_FALSE(inherited);
  ASSERT_EQ(inherited.error().kind(), error::Kind::OverlappingInterval);
  EXPECT_EQ(inherited.error().overlap()->existing_to, month(3));
  // Recorded by the parent after the fork: not b1's.
  EXPECT_TRUE(assert_edge(edge(month(2), month(4), "b1", "d"), stamp(15)));
}

// The single-open trigger reads only the writing lineage's rows, so the guard judges an
// open interval the lineage inherits: one key never has two open intervals on a fork.
TEST_F(ActorStateTest, AForkSeesTheOpenIntervalItInherits) {
  ORLITH_ASSERT_OK(assert_edge(edge(month(1), kOpen), stamp(1)));
  fork("b1", stamp(10));
  fork("b2", stamp(11), "b1");
  for (const char* lineage : {"b1", "b2"}) {
    auto second = assert_edge(edge(month(2), kOpen, lineage), stamp(12));
    ASSERT_FALSE(second) << lineage;
    EXPECT_EQ(second.error(), DbError::single_open_violation("a", "b", "KNOWS")) << lineage;
  }
  // Restating the inherited start is one interval, not two.
  ORLITH_ASSERT_OK(assert_edge(edge(month(1), kOpen, "b1"), stamp(13)));
  // Once b1 closes what it inherited, a later open interval is its only one.
  ORLITH_ASSERT_OK(assert_edge(edge(month(1), month(2), "b1"), stamp(14)));
  ORLITH_ASSERT_OK(assert_edge(edge(month(2), kOpen, "b1"), stamp(15)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM links_current WHERE branch_id = 'b1' AND valid_to = '" + std::string(kOpen) +
                  "'"),
            1);
}

TEST_F(ActorStateTest, UnregisteredLineageIsRefusedBeforeAnyGuard) {
  auto r = assert_edge(edge(month(1), kOpen, "nope"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DbError::unknown_branch("nope"));
  EXPECT_EQ(state_.cached_guard(), nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM links"), 0);
}

TEST_F(ActorStateTest, RepeatedAssertionsReuseTheGuardAndTheInsert) {
  ORLITH_ASSERT_OK(assert_edge(edge(month(1))));
  const auto* guard_stmt = state_.cached_guard()->stmt.handle();
  const auto* insert_stmt = state_.cached_insert()->handle();
  ORLITH_ASSERT_OK(assert_edge(edge(month(1), kOpen, std::nullopt, "c")));
  EXPECT_EQ(state_.cached_guard()->stmt.handle(), guard_stmt);
  EXPECT_EQ(state_.cached_insert()->handle(), insert_stmt);

  fork("b1", stamp(50));
  ORLITH_ASSERT_OK(assert_edge(edge(month(2), kOpen, "b1", "d"), stamp(51)));
  EXPECT_EQ(state_.cached_guard()->branch, "b1");
  EXPECT_EQ(state_.cached_guard()->shape, LineageShape::Forked);
  EXPECT_EQ(state_.cached_guard()->ancestry.size(), 2u);
  EXPECT_EQ(state_.cached_insert()->handle(), insert_stmt);
}

TEST_F(ActorStateTest, AForkTurnsMainIntoARootAndItsGuardIsRebuilt) {
  ORLITH_ASSERT_OK(assert_edge(edge(month(1))));
  EXPECT_EQ(state_.cached_guard()->shape, LineageShape::Single);
  fork("b1", stamp(50));
  EXPECT_FALSE(state_.has_lineages());
  ORLITH_ASSERT_OK(assert_edge(edge(month(1), kOpen, std::nullopt, "c"), stamp(51)));
  EXPECT_TRUE(state_.has_lineages());
  EXPECT_EQ(state_.cached_guard()->shape, LineageShape::Root);
  EXPECT_EQ(state_.cached_guard()->branch, "main");
}

TEST_F(ActorStateTest, ForgettingDropsWhatTheNextAssertionRebuilds) {
  ORLITH_ASSERT_OK(assert_edge(edge(month(1))));
  state_.forget_statements();
  EXPECT_EQ(state_.cached_guard(), nullptr);
  EXPECT_EQ(state_.cached_insert(), nullptr);
  EXPECT_TRUE(state_.has_lineages());
  ORLITH_ASSERT_OK(assert_edge(edge(month(1), kOpen, std::nullopt, "c")));
  EXPECT_NE(state_.cached_guard(), nullptr);
  EXPECT_NE(state_.cached_insert(), nullptr);

  state_.forget_everything();
  EXPECT_FALSE(state_.has_lineages());
  EXPECT_EQ(state_.cached_guard(), nullptr);
  EXPECT_EQ(state_.cached_insert(), nullptr);
  ORLITH_ASSERT_OK(assert_edge(edge(month(1), kOpen, std::nullopt, "d")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM links"), 3);
}

TEST(ActorStateFailures, AFailedLoadCachesNothing) {
  auto conn = ORLITH_ASSERT_OK(sqlite::Connection::open_memory());  // no schema: no branches table
  ActorState state;
  auto list = state.lineages(conn);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind(), error::Kind::Engine);
  EXPECT_FALSE(state.has_lineages());
  EXPECT_FALSE(state.guard(conn, "main", LineageShape::Single));
  EXPECT_EQ(state.cached_guard(), nullptr);
  EXPECT_FALSE(state.insert_link(conn));
  EXPECT_EQ(state.cached_insert(), nullptr);
}

}  // namespace
}  // namespace orlith::connection
