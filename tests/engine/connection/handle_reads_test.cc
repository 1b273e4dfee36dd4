// The handle's reads on its reader connection and its maintenance requests: instants
// normalised before anything is read, the plan's instant defaulting to the clock, the
// lineage listing and ancestry, and the requests refused once the actor has stopped.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "connection/handle_ledger.h"
#include "util/timestamp.h"

namespace orlith::connection {
namespace {

using testing::concept_row;
using testing::kOpenEnd;

class HandleReads : public testing::HandleLedger {
 protected:
  void SetUp() override {
    open("r.db", "2024-06-01T00:00:00Z");
    for (const char* id : {"a", "b", "c"}) {
      ORLITH_ASSERT_OK(db_->upsert_concept(concept_row(id, "2024-01-01T00:00:00Z")));
    }
  }

  void link(const std::string& from, const std::string& to, const std::string& valid_from) {
    auto e = graph::edge::EdgeAssertion::make(from, to, "KNOWS");
    e.valid_from = valid_from;
    ORLITH_ASSERT_OK(db_->assert_edge(std::move(e)));
  }
};

TEST_F(HandleReads, EdgesReadAtThePlansInstantOrTheClocks) {
  link("a", "b", "2024-03-01T00:00:00.000000Z");
  link("b", "c", "2030-01-01T00:00:00.000000Z");  // not yet valid at the clock's instant

  auto now = ORLITH_ASSERT_OK(db_->edges(plan::ReadPlan{}));
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0], (temporal::replay::EdgeBelief{"a", "b", "KNOWS", "2024-03-01T00:00:00.000000Z", kOpenEnd, "main"}));

  plan::ReadPlan later;
  later.valid = "2030-01-01T00:00:00Z";  // whole seconds widen to the canonical form
  EXPECT_EQ(ORLITH_ASSERT_OK(db_->edges(later)).size(), 2u);

  plan::ReadPlan bad;
  bad.recorded = "2024-01-01";
  auto refused = db_->edges(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::Kind::InvalidTimestamp);
}

TEST_F(HandleReads, ReconstructNormalisesItsInstant) {
  link("a", "b", "2024-03-01T00:00:00.000000Z");
  auto state = ORLITH_ASSERT_OK(db_->reconstruct(util::timestamp::format(ORLITH_ASSERT_OK(
      util::timestamp::parse("2030-01-01T00:00:00Z")))));
  EXPECT_EQ(state.concepts.size(), 3u);
  EXPECT_EQ(state.edges.size(), 1u);
  EXPECT_EQ(ORLITH_ASSERT_OK(db_->reconstruct("2030-01-01T00:00:00Z")).edges.size(), 1u);

  for (auto bad : {"2024-06-01", "yesterday"}) {
    auto r = db_->reconstruct(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), error::Kind::InvalidTimestamp);
    auto on = db_->reconstruct_on(bad, branch::BranchId("main"));
    ASSERT_FALSE(on) << bad;
    EXPECT_EQ(on.error().kind(), error::Kind::InvalidTimestamp);
  }
  auto unknown = db_->reconstruct_on("2030-01-01T00:00:00Z", branch::BranchId("nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), DbError::unknown_branch("nope"));
}

TEST_F(HandleReads, LineagesListedRootsFirstThenByCreation) {
  auto only = ORLITH_ASSERT_OK(db_->branches());
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].id.str(), "main");
  EXPECT_FALSE(only[0].parent);

  ORLITH_ASSERT_OK(db_->fork("zeta", "main"));
  ORLITH_ASSERT_OK(db_->fork("alpha", "main"));
  ORLITH_ASSERT_OK(db_->fork("beta", "alpha"));
  std::vector<std::string> names;
  auto listed = ORLITH_ASSERT_OK(db_->branches());
  for (const auto& b : listed) names.push_back(b.id.str());
  EXPECT_EQ(names, (std::vector<std::string>{"main", "zeta", "alpha", "beta"}));

  auto line = ORLITH_ASSERT_OK(db_->ancestry("beta"));
  ASSERT_EQ(line.size(), 3u);
  EXPECT_EQ(line[0].branch_id, "beta");
  EXPECT_EQ(line[2].branch_id, "main");
  EXPECT_EQ(line[2].dist, 2u);
  auto unknown = db_->ancestry("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), DbError::unknown_branch("nope"));

  // Recorded on the trunk after the forks: the forks do not inherit it.
  link("a", "b", "2024-03-01T00:00:00.000000Z");
  EXPECT_EQ(ORLITH_ASSERT_OK(db_->diff(branch::BranchId("main"), branch::BranchId("zeta"))).size(), 1u);
  EXPECT_EQ(ORLITH_ASSERT_OK(db_->diff(branch::BranchId("alpha"), branch::BranchId("zeta"))).size(), 0u);
}

TEST_F(HandleReads, SubgraphAndSnapshotChecks) {
  link("a", "b", "2024-03-01T00:00:00.000000Z");
  link("b", "c", "2024-03-01T00:00:00.000000Z");
  auto graph = ORLITH_ASSERT_OK(
      db_->load_subgraph_with(graph::builder::TraversalBuilder("a", 3, 0.0), 1 << 20, clock_->now()));
  EXPECT_EQ(graph.node_count(), 3u);
  EXPECT_EQ(graph.edge_count(), 2u);

  // No archive file and no snapshots: no link to check, and a chain check of the fold
  // against itself agrees.
  EXPECT_FALSE(std::filesystem::exists(db_->archive_path()));
  EXPECT_EQ(ORLITH_ASSERT_OK(db_->verify_last_link()), std::nullopt);
  auto check = ORLITH_ASSERT_OK(db_->verify_snapshot_chain(clock_->now()));
  EXPECT_FALSE(check.diverged());
}

TEST(HandleMaintenance, RefusedOnceTheActorHasStopped) {
  orlith::testing::TempDir dir;
  auto db = ORLITH_ASSERT_OK(Database::open_tuned(dir.file("m.db"), testing::quiet()));
  ORLITH_ASSERT_OK(db.rebuild_fts());
  ORLITH_ASSERT_OK(db.analyze());
  ORLITH_ASSERT_OK(db.optimize());
  ORLITH_ASSERT_OK(db.high<void>([](Reply<void> reply) { return high_pri::Shutdown{std::move(reply)}; }));
  // Until the actor's receiver is gone a command may still be queued and discarded.
  Result<void> last = {};
  for (int i = 0; i < 2000; ++i) {
    last = db.analyze();
    ASSERT_FALSE(last);
    if (last.error().kind() == error::Kind::WriterUnavailable) break;
    EXPECT_EQ(last.error().kind(), error::Kind::WriterDroppedResponder);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(last.error(), DbError::writer_unavailable());
  for (auto request : {&Database::rebuild_fts, &Database::optimize}) {
    EXPECT_EQ((db.*request)().error(), DbError::writer_unavailable());
  }
}

}  // namespace
}  // namespace orlith::connection
