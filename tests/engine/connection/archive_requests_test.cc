// The handle's archive requests: cutoffs normalised before anything is sent, windowed
// archiving planned from the oldest hot stamp of links and the log, its session limit,
// the lineage and rehydration requests answered by their sessions, and an archive gone
// missing named by every request that needs it.
#include "connection/archive_requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "connection/handle_ledger.h"
#include "temporal/cadence.h"
#include "temporal/reconstruct.h"

namespace orlith::connection {
namespace {

using std::chrono::hours;

using testing::concept_row;

class ArchiveRequests : public testing::HandleLedger {
 protected:
  void SetUp() override { open("a.db", "2024-01-01T00:00:00Z"); }

  // A concept written at the clock's next stamp: its only trace below a later cutoff
  // is its transaction-log row.
  void write_concept(const std::string& id) {
    ORLITH_ASSERT_OK(db_->upsert_concept(concept_row(id, "2020-01-01T00:00:00Z")));
  }
  std::uint64_t archive_turns() const { return turns(CommandKind::Archive); }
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
  EXPECT_EQ(turns(CommandKind::Rehydrate), 1u);

  write_concept("a");
  ORLITH_ASSERT_OK(db_->fork("side", "main"));
  write_concept("s");
  // A concept on the fork: written with the lineage named.
  ORLITH_ASSERT_OK(db_->upsert_concept(concept_row("t", "2020-01-01T00:00:00Z").on_branch("side")));
  auto moved = ORLITH_ASSERT_OK(db_->archive_branch("side"));
  EXPECT_EQ(moved.concepts_archived, 1u);
  EXPECT_EQ(ORLITH_ASSERT_OK(db_->branches()).size(), 1u);
}

// The handle passes its archive path to every read that may fold from the archive, the
// chain checks included, so that one needing the archive names what lies there. Here
// the newer snapshot of the chain's last link predates the hot log's newest stamp.
TEST_F(ArchiveRequests, EveryRequestThatNeedsAMissingArchiveNamesIt) {
  write_concept("a");
  write_concept("b");
  auto snapshot_now = [&] {
    auto reader = ORLITH_ASSERT_OK(db_->lease_reader());
    // Issued, so that the next write is stamped after it.
    const std::string at = clock_->now();
    ORLITH_ASSERT_OK(temporal::snapshot::write_snapshot(*reader, db_->snapshots_dir(), at, db_->archive_path()));
    return at;
  };
  snapshot_now();
  ORLITH_ASSERT_OK(db_->upsert_concept(concept_row("a", "2020-01-01T00:00:00Z", std::nullopt, "again")));
  const std::string past = snapshot_now();
  ORLITH_ASSERT_OK(db_->upsert_concept(concept_row("b", "2020-01-01T00:00:00Z", std::nullopt, "again")));
  ASSERT_EQ(ORLITH_ASSERT_OK(db_->archive(clock_->peek())).log_entries_archived, 2u);

  const std::string aside = dir_.file("aside.db");
  std::filesystem::rename(db_->archive_path(), aside);
  const DbError missing = DbError::replay_corrupt(0, "archive database file \"" + db_->archive_path().string() +
                                                         "\" does not exist; " +
                                                         temporal::replay::archive_hint(*ORLITH_ASSERT_OK(
                                                             db_->lease_reader())));
  auto link = db_->verify_last_link();
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), missing);
  auto chain = db_->verify_snapshot_chain(past);
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error(), missing);
  auto read = db_->reconstruct(past);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), missing);
  auto session = db_->archive(clock_->peek());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), missing);
  auto back = db_->rehydrate({"a"});
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), missing);

  std::filesystem::rename(aside, db_->archive_path());
  EXPECT_FALSE(ORLITH_ASSERT_OK(db_->verify_last_link())->diverged());
}

}  // namespace
}  // namespace orlith::connection
