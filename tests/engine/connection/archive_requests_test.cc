// The handle's archive requests: cutoffs normalised before anything is sent, windowed
// archiving planned from the oldest hot stamp of links and the log, its session limit,
// and the lineage and rehydration requests answered by their sessions.
#include "connection/archive_requests.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "connection/database.h"
#include "test_support.h"
#include "util/clock.h"
#include "util/timestamp.h"

namespace orlith::connection {
namespace {

using std::chrono::hours;

class ArchiveRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<util::clock::FakeClock>(ORLITH_ASSERT_OK(util::timestamp::parse("2024-01-01T00:00:00Z")));
    Tuning tuning;
    tuning.cadence = Cadence::disabled();
    db_.emplace(ORLITH_ASSERT_OK(Database::open_tuned(dir_.file("a.db"), std::move(tuning).with_clock(clock_))));
  }
  void TearDown() override {
    if (db_) ORLITH_ASSERT_OK(std::move(*db_).close());
  }

  // A concept written at the clock's next stamp: its only trace below a later cutoff
  // is its transaction-log row.
  void concept_row(const std::string& id) {
    ConceptUpsert c;
    c.id = id;
    c.valid_from = "2020-01-01T00:00:00Z";
    c.valid_to = "9999-12-31T23:59:59.999999Z";
    ORLITH_ASSERT_OK(db_->upsert_concept(c));
  }
  std::uint64_t archive_turns() const {
    return db_->metrics().kinds[static_cast<std::size_t>(CommandKind::Archive)].turns;
  }

  orlith::testing::TempDir dir_;
  std::shared_ptr<util::clock::FakeClock> clock_;
  std::optional<Database> db_;
};

TEST_F(ArchiveRequests, MalformedCutoffsSendNothing) {
  for (auto bad : {"2024-06-01", "soon"}) {
    auto one = db_->archive(bad);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().kind(), error::Kind::InvalidTimestamp);
    auto windowed = db_->archive_windowed(bad, hours(1));
    ASSERT_FALSE(windowed);
    EXPECT_EQ(windowed.error().kind(), error::Kind::InvalidTimestamp);
  }
  EXPECT_EQ(archive_turns(), 0u);
  // Whole seconds widen to the canonical form and the session runs.
  EXPECT_EQ(ORLITH_ASSERT_OK(db_->archive("2024-06-01T00:00:00Z")).links_archived, 0u);
  EXPECT_EQ(archive_turns(), 1u);
}



TEST_F(ArchiveRequests, LineageAndRehydrationRequests) {
  auto trunk = db_->archive_branch("main");
  ASSERT_FALSE(trunk);
  EXPECT_EQ(trunk.error().kind(), error::Kind::BranchNotArchivable);
  auto unknown = db_->archive_branch("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), DbError::unknown_branch("nope"));

  EXPECT_EQ(ORLITH_ASSERT_OK(db_->rehydrate({})), (temporal::archive::RehydrateReport{0, 0}));
  EXPECT_EQ(db_->metrics().kinds[static_cast<std::size_t>(CommandKind::Rehydrate)].turns, 1u);

  concept_row("a");
  ORLITH_ASSERT_OK(db_->fork("side", "main"));
  concept_row("s");
  // A concept on the fork: written with the lineage named.
  ConceptUpsert on_side;
  on_side.id = "t";
  on_side.valid_from = "2020-01-01T00:00:00Z";
  on_side.valid_to = "9999-12-31T23:59:59.999999Z";
  ORLITH_ASSERT_OK(db_->upsert_concept(std::move(on_side).on_branch("side")));
  auto moved = ORLITH_ASSERT_OK(db_->archive_branch("side"));
  EXPECT_EQ(moved.concepts_archived, 1u);
  EXPECT_EQ(ORLITH_ASSERT_OK(db_->branches()).size(), 1u);
}

}  // namespace
}  // namespace orlith::connection
