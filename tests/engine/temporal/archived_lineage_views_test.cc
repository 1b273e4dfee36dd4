// An archived lineage leaves every view of the ledger: no snapshot taken while it
// lived, no cold fold, and no lineage forked later under its name brings it back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "temporal/archive_ledger.h"
#include "temporal/cadence.h"
#include "temporal/chain_check.h"
#include "temporal/lineage_archive.h"
#include "temporal/reconstruct.h"
#include "temporal/rehydrate.h"

namespace orlith::temporal::replay {
namespace {

using namespace ::orlith::testing;

struct View {
  std::vector<std::string> concepts;
  std::vector<EdgeBelief> edges;
  bool operator==(const View&) const = default;
};

View view(const MaterializedState& state) {
  View v;
  for (const auto& [id, attrs] : state.concepts) v.concepts.push_back(id);
  std::sort(v.concepts.begin(), v.concepts.end());
  v.edges = state.edges;
  std::sort(v.edges.begin(), v.edges.end());
  return v;
}

// main: a, b, c and a>b from second 1, c>a at 12. f forks at 10 and writes x and x>a
// at 11.
class ArchivedLineage : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"a", "b", "c"}) l_.concept_row(id, sec(1));
    l_.link_row("a", "b", sec(1));
    l_.fork("f", "main", sec(10));
    l_.concept_row("x", sec(11), "f");
    l_.link_row("x", "a", sec(11), kOpenEnd, "f");
    l_.link_row("c", "a", sec(12));
    dir_ = scratch_.path() / "snaps";
  }

  std::string cold() const { return l_.cold_path(); }

  ArchiveLedger l_;
  testing::TempDir scratch_;
  std::filesystem::path dir_;
};

// A snapshot taken while f lived holds x and x>a. Once f is archived, no instant of the
// whole ledger or of the trunk shows them, through that snapshot, through the cold
// fold (the archive file now present makes every instant before the newest stamp cold)
// or through an anchor written afterwards.
TEST_F(ArchivedLineage, LeavesEveryViewOfTheLedger) {
  ORLITH_ASSERT_OK(snapshot::write_snapshot(l_.conn(), dir_, sec(20), std::nullopt));
  ORLITH_ASSERT_OK(archive::archive_branch(l_.conn(), "f", sec(30), cold()));
  l_.concept_row("d", sec(50), "main");

  const View early{{"a", "b", "c"}, {rel("a", "b")}};
  const View late{{"a", "b", "c"}, {rel("a", "b"), rel("c", "a")}};
  const struct {
    std::string ts;
    View want;
  } cases[] = {{sec(5), early}, {sec(11), early}, {sec(20), late}, {sec(40), late}};
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      for (const OptionalPath& snaps : {OptionalPath(), OptionalPath(dir_)}) {
        const std::string name = c.ts + (snaps ? " with snapshots" : " without") + " round " + std::to_string(round);
        EXPECT_EQ(view(ORLITH_ASSERT_OK(reconstruct(l_.conn(), c.ts, cold(), snaps))), c.want) << name;
        // One lineage is left: the trunk's view is the whole ledger's.
        EXPECT_EQ(view(ORLITH_ASSERT_OK(reconstruct_on(l_.conn(), c.ts, branch::BranchId("main"), cold(), snaps))),
                  c.want)
            << name;
      }
    }
    EXPECT_FALSE(ORLITH_ASSERT_OK(verify_snapshot_chain(l_.conn(), sec(40), cold(), dir_)).diverged());
    // Every later anchor is folded afresh, so it carries nothing of f either.
    ORLITH_ASSERT_OK(snapshot::write_snapshot(l_.conn(), dir_, sec(45), cold()));
  }
}

// f is forked again at 40 and writes b>c. At instants the archive answers (before the
// newest stamp, 50), the new f sees the trunk as of its fork and its own edge, never the
// earlier f's x and x>a; nor does the whole ledger.
TEST_F(ArchivedLineage, ANameForkedAgainSeesNothingOfTheEarlierLineage) {
  ORLITH_ASSERT_OK(archive::archive_branch(l_.conn(), "f", sec(30), cold()));
  l_.fork("f", "main", sec(40));
  l_.link_row("b", "c", sec(41), kOpenEnd, "f");
  l_.concept_row("d", sec(50), "main");

  const View want{{"a", "b", "c"}, {rel("a", "b"), rel("b", "c", kOpenEnd, "f"), rel("c", "a")}};
  EXPECT_EQ(view(ORLITH_ASSERT_OK(reconstruct_on(l_.conn(), sec(45), branch::BranchId("f"), cold(), std::nullopt))),
            want);
  EXPECT_EQ(view(ORLITH_ASSERT_OK(reconstruct(l_.conn(), sec(45), cold(), std::nullopt))), want);
}

// Rehydrated at 55, the earlier f's x joins the new f then: every instant of f from 55
// on shows it, none before does (the earlier f's x>a stays archived with its history),
// and the whole ledger learns it at 55 too. Asking again brings back nothing.
TEST_F(ArchivedLineage, ANameForkedAgainTakesInARehydratedConceptFromThenOn) {
  ORLITH_ASSERT_OK(archive::archive_branch(l_.conn(), "f", sec(30), cold()));
  l_.fork("f", "main", sec(40));
  l_.link_row("b", "c", sec(41), kOpenEnd, "f");
  l_.concept_row("d", sec(50), "main");
  const std::vector<std::string> ids{"x"};
  EXPECT_EQ(ORLITH_ASSERT_OK(archive::rehydrate(l_.conn(), ids, cold(), sec(55))).concepts_rehydrated, 1u);

  const View trunk{{"a", "b", "c"}, {rel("a", "b"), rel("c", "a")}};
  const View f_before{{"a", "b", "c"}, {rel("a", "b"), rel("b", "c", kOpenEnd, "f"), rel("c", "a")}};
  const View f_after{{"a", "b", "c", "x"}, {rel("a", "b"), rel("b", "c", kOpenEnd, "f"), rel("c", "a")}};
  const View all_after{{"a", "b", "c", "d", "x"}, f_after.edges};
  const struct {
    std::string ts;
    std::optional<std::string> on;  // none: the whole ledger
    View want;
  } cases[] = {
      {sec(11), "f", {{"a", "b", "c"}, {rel("a", "b")}}},  // the earlier f had x and x>a then
      {sec(20), "f", trunk},
      {sec(45), "f", f_before},
      {sec(54), "f", f_before},
      {sec(55), "f", f_after},
      {sec(56), "f", f_after},
      {sec(54), std::nullopt, {{"a", "b", "c", "d"}, f_before.edges}},
      {sec(55), std::nullopt, all_after},
  };
  for (const auto& c : cases) {
    auto state = c.on ? reconstruct_on(l_.conn(), c.ts, branch::BranchId(*c.on), cold(), std::nullopt)
                      : reconstruct(l_.conn(), c.ts, cold(), std::nullopt);
    EXPECT_EQ(view(ORLITH_ASSERT_OK(std::move(state))), c.want) << c.ts << " on " << c.on.value_or("the ledger");
  }
  EXPECT_EQ(ORLITH_ASSERT_OK(archive::rehydrate(l_.conn(), ids, cold(), sec(57))), archive::RehydrateReport{});
}

}  // namespace
}  // namespace orlith::temporal::replay
