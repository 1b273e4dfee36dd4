// The writer's WAL hook rule, the background thread's loop and their shared record.
#include "connection/checkpointer.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "connection/checkpoint.h"
#include "error/try.h"
#include "util/log.h"
#include "util/template_fill.h"

namespace orlith::connection {

namespace {

constexpr const char* kTarget = "orlith::connection";
constexpr std::string_view kPassivePass = "PRAGMA wal_checkpoint(PASSIVE)";
// The log file's layout: a header, then per frame a header and the page.
constexpr std::int64_t kWalHeaderBytes = 32;
constexpr std::int64_t kWalFrameHeaderBytes = 24;
constexpr std::string_view kPageSize = "PRAGMA page_size";
constexpr std::string_view kJournalSizeLimit = "PRAGMA journal_size_limit = {}";
constexpr std::string_view kPassFailed =
    "background WAL checkpoint failed: {}. The writer checkpoints the log itself past its high-water mark.";

}  // namespace

void WalWatch::committed(const sqlite::WalCommit& commit) {
  const auto frames = static_cast<std::uint32_t>(std::max(commit.frames(), 0));
  if (commit.schema() != "main") {
    if (frames >= thresholds_.high_water) (void)commit.checkpoint_passive();
    return;
  }
  // A log shorter than after the commit before has been rewound (or truncated by an
  // explicit checkpoint). A rewound log that one commit filled past its old length goes
  // unnoticed; its next pass then only comes a little later.
  if (frames < last_frames_) {
    woke_at_ = 0;
    passed_at_ = 0;
  }
  last_frames_ = frames;
  frames_.store(frames, std::memory_order_relaxed);
  if (frames < thresholds_.high_water) {
    if (frames - std::min(frames, woke_at_) >= thresholds_.pass_every) {
      woke_at_ = frames;
      wake();
    }
    return;
  }
  // Past the mark the background passes run back to back, each copying what was
  // committed during the one before, until what is left is short enough for the writer.
  // A copied count from before a rewind reads as nothing left: one early pass.
  const std::uint32_t left = frames - std::min(frames, copied_.load(std::memory_order_relaxed));
  if (left > thresholds_.writer_leftover() && frames < thresholds_.hard_limit()) {
    wake();
    return;
  }
  if (passed_at_ != 0 && frames - std::min(frames, passed_at_) < thresholds_.pass_every) return;
  // Never waits for a background pass under way: it leaves the writer less to do.
  std::unique_lock hold(passes_, std::try_to_lock);
  if (!hold.owns_lock()) return;
  (void)commit.checkpoint_passive();
  passed_at_ = frames;
  writer_passes_.fetch_add(1, std::memory_order_relaxed);
}

void WalWatch::wake() {
  {
    std::lock_guard hold(due_mutex_);
    due_ = true;
  }
  due_changed_.notify_one();
}

bool WalWatch::wait_until_due(std::stop_token stop) {
  std::unique_lock lock(due_mutex_);
  if (!due_changed_.wait(lock, stop, [this] { return due_; })) return false;
  due_ = false;
  return true;
}

Result<void> WalWatch::background_pass(sqlite::Connection& conn) {
  auto hold = hold_passes();
  auto pass = checkpoint_pass(conn, kPassivePass);
  background_passes_.fetch_add(1, std::memory_order_relaxed);
  ORLITH_TRY(pass);
  // A pass that ends short of the newest commit leaves the pages it copied unsynced, and
  // the pass that finally reaches the end syncs them all: the writer's, under a steady
  // load. Synced here, they are off the writer's turn. A pass that copied nothing (a
  // reader holds the log) has nothing to sync.
  const auto copied = static_cast<std::uint32_t>(pass->checkpointed_frames);
  if (copied_.exchange(copied, std::memory_order_relaxed) == copied) return {};
  ORLITH_TRY(conn.sync_main_file());
  return {};
}

Result<void> watch_writer_commits(sqlite::Connection& writer, std::shared_ptr<WalWatch> watch) {
  ORLITH_ASSIGN_OR_RETURN(const std::int64_t page, writer.query_int64(kPageSize));
  // A log the writer rewinds at the hard limit is not cut and grown again every time,
  // only one a held reader let grow.
  const WalThresholds& at = watch->thresholds();
  const std::int64_t limit = kWalHeaderBytes + (page + kWalFrameHeaderBytes) * at.kept_frames();
  // Answers with the limit set: run as a query, its row unread.
  ORLITH_TRY(writer.query_value(fmt::format(fmt::runtime(kJournalSizeLimit), limit)));
  writer.set_wal_hook([watch = std::move(watch)](const sqlite::WalCommit& commit) { watch->committed(commit); });
  return {};
}

Checkpointer Checkpointer::start(sqlite::Connection conn, std::shared_ptr<WalWatch> watch) {
  return Checkpointer(std::jthread([conn = std::move(conn), watch = std::move(watch)](std::stop_token stop) mutable {
    while (watch->wait_until_due(stop)) {
      if (auto pass = watch->background_pass(conn); !pass) {
        log::warn(kTarget, util::fill(kPassFailed, {pass.error().message()}));
      }
    }
  }));
}

void Checkpointer::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace orlith::connection
