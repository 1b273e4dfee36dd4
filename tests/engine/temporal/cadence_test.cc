// The snapshot cadence on a ledger file: when it anchors and when it stays quiet,
// what it logs for each failure, the divergence report of the link check, stopping,
// and write_snapshot / save_and_prune on their own. The task runs on its own thread, so
// the tests wait for its looks at the turn counter, never for a span of time.
#include "temporal/cadence.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "archive_ledger.h"
#include "connection/turn_counters.h"
#include "temporal/snapshot.h"
#include "temporal/snapshot_store.h"
#include "util/log.h"

namespace orlith::temporal::snapshot {
namespace {

using replay::MaterializedState;
using replay::NodeAttributes;
using testing::ArchiveLedger;
using testing::sec;

// A turn counter that also counts how often the cadence looked at it: one look when
// the task starts and one at the start of every tick.
class CountingTurns : public CommittedTurns {
 public:
  std::uint64_t committed_turns() const override {
    const std::uint64_t turns = turns_.load();
    looks_.fetch_add(1);
    return turns;
  }
  void commit() { turns_.fetch_add(1); }
  std::uint64_t looks() const { return looks_.load(); }

 private:
  std::atomic<std::uint64_t> turns_{0};
  mutable std::atomic<std::uint64_t> looks_{0};
};

// Polls `done` until it holds, for at most a bound far above any real wait.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<std::string> messages(const log::ScopedCapture& capture, log::Level level) {
  std::vector<std::string> lines;
  for (const auto& e : capture.events()) {
    if (e.level == level && e.target == "orlith::temporal::snapshot") lines.push_back(e.message);
  }
  return lines;
}

std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

class Cadence : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = scratch_.path() / "snaps"; }

  std::string ledger_path() const { return (std::filesystem::path(l_.cold_path()).parent_path() / "ledger.db").string(); }

  void start(std::uint64_t every, std::chrono::nanoseconds poll = std::chrono::milliseconds(2)) {
    CadenceOptions options{dir_, l_.cold_path(), every, poll};
    task_ = ORLITH_ASSERT_OK(CadenceTask::start(ledger_path(), {}, options, turns_));
    // The task reads its starting count on its own thread; commits before that read
    // would be taken as already acted on.
    ASSERT_TRUE(eventually([&] { return turns_->looks() >= 1; }));
  }

  // Returns once a tick that began after this call has finished: the first look after
  // now starts such a tick, and ticks never overlap, so the look after it ends it.
  void settle() {
    const std::uint64_t seen = turns_->looks();
    ASSERT_TRUE(eventually([&] { return turns_->looks() >= seen + 2; }));
  }
  void commit_and_settle() {
    turns_->commit();
    settle();
  }

  // Concepts "c<first>" ... "c<last>", one log entry each, the n-th stamped at second n.
  void concepts(int first, int last) {
    for (int i = first; i <= last; ++i) l_.concept_row(fmt::format("c{}", i), sec(i));
  }

  bool has(std::int64_t seq) const { return std::filesystem::exists(dir_ / file_name(seq)); }

  ArchiveLedger l_;
  testing::TempDir scratch_;
  std::filesystem::path dir_;
  std::shared_ptr<CountingTurns> turns_ = std::make_shared<CountingTurns>();
  std::optional<CadenceTask> task_;
};

TEST_F(Cadence, WithoutCommittedTurnsNothingHappens) {
  concepts(1, 5);
  log::ScopedCapture capture;
  start(1);
  settle();
  settle();
  task_->stop();
  EXPECT_FALSE(task_->running());
  EXPECT_FALSE(std::filesystem::exists(dir_));
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(Cadence, TurnsOnAnEmptyLogAreSilent) {
  log::ScopedCapture capture;
  start(1);
  commit_and_settle();
  commit_and_settle();
  EXPECT_FALSE(std::filesystem::exists(dir_));
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(Cadence, AnchorsEachTimeTheHeadIsFarEnoughPastTheLastAnchor) {
  log::ScopedCapture capture;
  start(3);
  struct Step {
    int up_to;          // log head after the step's writes
    bool commit;        // whether the writer reports turns
    std::int64_t anchor;  // the newest file expected after it; 0 for none
  };
  const std::vector<Step> steps{
      {2, true, 0},   // one entry short
      {3, true, 3},   // exactly three past nothing
      {5, true, 3},   // one short of 3 + 3
      {7, false, 3},  // far enough, but no turns: not even looked at
      {7, true, 7},   // the head, not last anchor + 3, names the file
      {9, true, 7},
      {10, true, 10},
  };
  int head = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(fmt::format("head {}", step.up_to));
    if (step.up_to > head) concepts(head + 1, step.up_to);
    head = step.up_to;
    if (step.commit) {
      commit_and_settle();
    } else {
      settle();
    }
    EXPECT_EQ(newest_anchor_on_disk(dir_), step.anchor);
  }

  EXPECT_EQ(messages(capture, log::Level::Debug),
            (std::vector<std::string>{
                "snapshot cadence: anchored at seq 3 (" + quoted(dir_ / file_name(3)) + ")",
                "snapshot cadence: anchored at seq 7 (" + quoted(dir_ / file_name(7)) + ")",
                "snapshot cadence: anchored at seq 10 (" + quoted(dir_ / file_name(10)) + ")",
            }));
  EXPECT_TRUE(messages(capture, log::Level::Warn).empty());
  // Each anchor is what the log says at the head's instant.
  auto anchor = ORLITH_ASSERT_OK(load_snapshot(dir_ / file_name(7)));
  EXPECT_EQ(anchor, ORLITH_ASSERT_OK(replay::reconstruct(l_.conn(), sec(7), std::nullopt, std::nullopt)));
}

TEST_F(Cadence, StartsFromTheNewestAnchorOnDisk) {
  concepts(1, 4);
  ORLITH_ASSERT_OK(write_snapshot(l_.conn(), dir_, sec(4), std::nullopt));
  concepts(5, 6);
  start(3);
  commit_and_settle();
  EXPECT_FALSE(has(6));
  concepts(7, 7);
  commit_and_settle();
  EXPECT_TRUE(has(7));
}

TEST_F(Cadence, AFailingDirectoryWarnsOncePerTickWithNewTurns) {
  { std::ofstream(scratch_.path() / "blocker") << "x"; }
  dir_ = scratch_.path() / "blocker" / "snaps";
  concepts(1, 2);
  log::ScopedCapture capture;
  start(1);
  commit_and_settle();
  settle();  // no new turns: no new attempt
  commit_and_settle();
  auto warnings = messages(capture, log::Level::Warn);
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& line : warnings) {
    EXPECT_TRUE(line.starts_with("snapshot cadence: failed to write an anchor: ")) << line;
  }
  // The ledger goes on.
  concepts(3, 3);
}

TEST_F(Cadence, AnUnreadableLogHeadWarns) {
  concepts(1, 2);
  ORLITH_ASSERT_OK(l_.conn().execute("ALTER TABLE transaction_log RENAME TO moved"));
  log::ScopedCapture capture;
  start(1);
  commit_and_settle();
  auto warnings = messages(capture, log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("snapshot cadence: could not read the log head: ")) << warnings[0];
  EXPECT_NE(warnings[0].find("no such table"), std::string::npos) << warnings[0];
}

TEST_F(Cadence, ADivergingLinkIsReportedAndTheAnchorStands) {
  // An older snapshot (anchor 1) whose instant lies after the head, so the cadence
  // does not fold from it, but the link check pairs it with the new anchor. It holds
  // a concept no row wrote and lacks c1, which row 1 wrote.
  MaterializedState stray = MaterializedState::empty("2030-01-01T00:00:00.000000Z");
  stray.seq_anchor = 1;
  stray.concepts.emplace("ghost", NodeAttributes{"ghost", "ghost", "", std::nullopt});
  l_.save_snapshot(dir_, stray);
  concepts(1, 4);

  log::ScopedCapture capture;
  start(3);
  commit_and_settle();
  EXPECT_TRUE(has(4));
  EXPECT_EQ(messages(capture, log::Level::Warn),
            std::vector<std::string>{
                "snapshot cadence: the newest chain link DIVERGED at 2024-01-01T00:00:04.000000Z: 4 concepts "
                "against 4, 0 edges against 0; disagreements [\"c1\", \"ghost\"] []. The snapshots are a cache and "
                "can be deleted; the ledger is not implicated. Run Database::verify_snapshot_chain to find how far "
                "back it goes."});
}

TEST_F(Cadence, TheWritersCounterDrivesItAndStopEndsIt) {
  auto counters = std::make_shared<connection::TurnCounters>();
  concepts(1, 2);
  auto task = ORLITH_ASSERT_OK(
      CadenceTask::start(ledger_path(), {}, CadenceOptions{dir_, l_.cold_path(), 2, std::chrono::milliseconds(2)},
                         counters));
  // The counter may be read before or after this turn; either way a later one counts.
  counters->count_committed_turn();
  ASSERT_TRUE(eventually([&] {
    counters->count_committed_turn();
    return has(2);
  }));
  task.stop();
  EXPECT_FALSE(task.running());
  task.stop();  // once stopped, nothing to do
}

TEST_F(Cadence, StopWakesALongPause) {
  // With an hour's pause, only the stop request can end the wait.
  start(1, std::chrono::hours(1));
  task_->stop();
  EXPECT_FALSE(task_->running());
}

TEST_F(Cadence, ALedgerThatCannotBeOpenedIsAnError) {
  auto task = CadenceTask::start((scratch_.path() / "missing" / "ledger.db").string(), {},
                                 CadenceOptions{dir_, l_.cold_path()}, turns_);
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error().kind(), error::Kind::Engine);
}

class FinalSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path() / "snaps";
    for (int i = 1; i <= 3; ++i) l_.concept_row(fmt::format("c{}", i), sec(i));
  }

  ArchiveLedger l_;
  testing::TempDir scratch_;
  std::filesystem::path dir_;
};

TEST_F(FinalSnapshot, WithNoNewEntriesItRewritesTheNewestAnchorAtTheNewInstant) {
  auto first = ORLITH_ASSERT_OK(write_snapshot(l_.conn(), dir_, sec(3), std::nullopt));
  EXPECT_EQ(first, dir_ / file_name(3));
  auto second = ORLITH_ASSERT_OK(write_snapshot(l_.conn(), dir_, sec(50), std::nullopt));
  EXPECT_EQ(second, first);
  auto state = ORLITH_ASSERT_OK(load_snapshot(second));
  EXPECT_EQ(state.timestamp, sec(50));
  EXPECT_EQ(state.seq_anchor, 3);
  EXPECT_EQ(state.concepts.size(), 3u);
}

TEST_F(FinalSnapshot, FailuresAreReturned) {
  {
    std::ofstream(scratch_.path() / "blocker") << "x";
  }
  auto unwritable = write_snapshot(l_.conn(), scratch_.path() / "blocker" / "snaps", sec(3), std::nullopt);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().kind(), error::Kind::SnapshotWriteFailed);

  // A reconstruction that needs the archive, without one, is returned unchanged.
  ORLITH_ASSERT_OK(l_.conn().execute("UPDATE log_integrity SET rows_removed = 1 WHERE id = 1"));
  auto cold = write_snapshot(l_.conn(), dir_, sec(2), std::nullopt);
  ASSERT_FALSE(cold);
  EXPECT_EQ(cold.error().kind(), error::Kind::ReplayCorrupt);
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(FinalSnapshot, EverySaveAppliesRetention) {
  for (std::int64_t seq = 1; seq <= 7; ++seq) {
    MaterializedState state = MaterializedState::empty(sec(static_cast<int>(seq)));
    state.seq_anchor = seq;
    EXPECT_EQ(ORLITH_ASSERT_OK(save_and_prune(dir_, state, l_.provenance(state.timestamp))), dir_ / file_name(seq));
  }
  std::vector<std::int64_t> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    if (auto seq = seq_from_filename(entry.path())) left.push_back(*seq);
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::int64_t>{3, 4, 5, 6, 7}));
}

}  // namespace
}  // namespace orlith::temporal::snapshot
