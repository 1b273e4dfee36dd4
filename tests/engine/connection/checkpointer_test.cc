// The WAL kept out of the writer's turns: the writer's commits pass the log only past the
// high-water mark, a reader holding the log back lets it grow until it lets go, and the
// background thread's pass is what lets the writer rewind the log below the mark. Small
// thresholds and a plain table stand in for a ledger's.
#include "connection/checkpointer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "test_support.h"

namespace orlith::connection {
namespace {

namespace fs = std::filesystem;

constexpr WalThresholds kSmall{.pass_every = 8, .high_water = 32};
constexpr std::int64_t kPage = 4096;

class WalWatchTest : public ::testing::Test {
 protected:
  // `thresholds` for the watch; the writer's hook installed, no thread yet.
  void open(WalThresholds thresholds) {
    watch_ = std::make_shared<WalWatch>(thresholds);
    writer_ = connect(false);
    ORLITH_ASSERT_OK(writer_.execute("CREATE TABLE t (x BLOB)"));
    ORLITH_ASSERT_OK(watch_writer_commits(writer_, watch_));
  }

  sqlite::Connection connect(bool query_only) {
    auto conn = ORLITH_ASSERT_OK(sqlite::Connection::open(dir_.file("w.db"), sqlite::OpenMode::ReadWriteCreate));
    ORLITH_ASSERT_OK(conn.configure_ledger({.query_only = query_only, .cache_size = std::nullopt}));
    return conn;
  }

  // One autocommit insert of a row near a page long: a frame or two per commit. Returns
  // the log's length after it, as the watch saw it.
  std::uint32_t commit() {
    ORLITH_ASSERT_OK(writer_.execute("INSERT INTO t VALUES (zeroblob(3000))"));
    return watch_->frames();
  }

  std::uintmax_t wal_bytes() const { return fs::file_size(dir_.file("w.db") + "-wal"); }

  orlith::testing::TempDir dir_;
  std::shared_ptr<WalWatch> watch_;
  sqlite::Connection writer_;
};

TEST_F(WalWatchTest, AloneTheWriterPassesAtTheMarkAndEachPassRewindsTheLog) {
  open(kSmall);
  std::uint32_t before = 0, highest = 0, step = 0;
  int rewinds = 0, cuts = 0;
  std::uintmax_t bytes = 0;
  for (int i = 0; i < 400; ++i) {
    const std::uint32_t now = commit();
    if (now < before) ++rewinds;
    if (wal_bytes() < bytes) ++cuts;
    bytes = wal_bytes();
    if (now > before) step = std::max(step, now - before);
    highest = std::max(highest, now);
    before = now;
  }
  // No thread here: the writer passes whatever is left at the hard limit.
  EXPECT_LE(highest, kSmall.hard_limit() + step);
  EXPECT_GE(rewinds, 10);
  // Every pass found the log whole to copy, so the transaction after it rewound the log:
  // none wasted, none missing (the last may still wait for its rewind).
  EXPECT_TRUE(watch_->writer_passes() == static_cast<std::uint64_t>(rewinds) ||
              watch_->writer_passes() == static_cast<std::uint64_t>(rewinds) + 1)
      << watch_->writer_passes() << " passes, " << rewinds << " rewinds";
  EXPECT_EQ(watch_->background_passes(), 0u);
  // A log rewound at the mark reuses its file: cutting it each time would cost a
  // truncation and the file's growth again.
  EXPECT_EQ(cuts, 0);
}

TEST_F(WalWatchTest, AHeldReaderLetsTheLogGrowAndReleasedItIsRewoundAndCutBack) {
  open(kSmall);
  for (int i = 0; i < 5; ++i) commit();
  auto reader = connect(true);
  auto held = ORLITH_ASSERT_OK(reader.prepare("SELECT count(*) FROM t"));
  ASSERT_TRUE(ORLITH_ASSERT_OK(held.step()));

  std::uint32_t frames = 0;
  for (int i = 0; i < 150; ++i) frames = commit();
  ASSERT_GT(frames, 4 * kSmall.high_water);  // never rewound while the reader holds the log
  // The writer tried at most once per pass_every frames past the hard limit.
  EXPECT_GE(watch_->writer_passes(), 1u);
  EXPECT_LE(watch_->writer_passes(), (frames - kSmall.hard_limit()) / kSmall.pass_every + 1);
  const auto limit = static_cast<std::uintmax_t>(32 + kSmall.kept_frames() * (kPage + 24));
  EXPECT_GT(wal_bytes(), limit);

  held.reset();
  // The next pass comes within pass_every frames, and the commit after it rewinds.
  int commits = 0;
  while (commit() >= kSmall.high_water && commits < 50) ++commits;
  EXPECT_LE(commits, static_cast<int>(kSmall.pass_every) + 1);
  EXPECT_LE(wal_bytes(), limit);
}

TEST_F(WalWatchTest, TheBackgroundPassLetsTheWritersNextCommitRewindTheLog) {
  open({.pass_every = 8, .high_water = 10'000});
  auto task = Checkpointer::start(connect(true), watch_);
  std::uint32_t frames = 0;
  while (frames < 8) frames = commit();  // the commit that asks for the pass is the last
  for (int waits = 0; watch_->background_passes() == 0 && waits < 10'000; ++waits) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(watch_->background_passes(), 1u);
  EXPECT_LT(commit(), frames);
  EXPECT_EQ(watch_->writer_passes(), 0u);
  task.stop();
  task.stop();
}

TEST_F(WalWatchTest, PastTheMarkTheWriterPassesOnceTheBackgroundLeftItTheLastFrames) {
  // Passes run here on the test's thread, as the background would run them; a reader
  // held over the last commit keeps one from reaching the log's end.
  const WalThresholds at{.pass_every = 128, .high_water = 256};
  open(at);
  auto background = connect(true);
  std::uint32_t frames = 0;
  while (frames < at.high_water) frames = commit();
  auto reader = connect(true);
  auto held = ORLITH_ASSERT_OK(reader.prepare("SELECT count(*) FROM t"));
  ASSERT_TRUE(ORLITH_ASSERT_OK(held.step()));
  commit();
  // Past the mark with the whole log left: the commits only ask for passes.
  EXPECT_EQ(watch_->writer_passes(), 0u);
  ORLITH_ASSERT_OK(watch_->background_pass(background));
  EXPECT_EQ(watch_->copied(), frames);
  held.reset();

  // A commit or two are left: the writer copies them, well short of the hard limit, and
  // its next transaction rewinds the log.
  const std::uint32_t passed_at = commit();
  EXPECT_EQ(watch_->writer_passes(), 1u);
  EXPECT_LE(passed_at - frames, at.writer_leftover());
  EXPECT_LT(commit(), passed_at);
}

TEST_F(WalWatchTest, AnAttachedLogIsPassedAtTheMarkAndLeavesTheLedgersCountsAlone) {
  open(kSmall);
  const std::string aux = dir_.file("aux.db");
  ORLITH_ASSERT_OK(writer_.execute("ATTACH DATABASE ?1 AS aux", std::vector<sqlite::Value>{aux}));
  ORLITH_ASSERT_OK(writer_.execute("PRAGMA aux.journal_mode = WAL"));
  ORLITH_ASSERT_OK(writer_.execute("CREATE TABLE aux.u (x BLOB)"));
  for (int i = 0; i < 200; ++i) ORLITH_ASSERT_OK(writer_.execute("INSERT INTO aux.u VALUES (zeroblob(3000))"));
  // Passed as SQLite's own automatic checkpoint would, its log file stops growing at the mark.
  EXPECT_LE(fs::file_size(aux + "-wal"), static_cast<std::uintmax_t>((kSmall.high_water + 4) * (kPage + 24) + 32));
  EXPECT_EQ(watch_->frames(), 0u);
  EXPECT_EQ(watch_->writer_passes(), 0u);
}

}  // namespace
}  // namespace orlith::connection
