// The WAL checkpoint kept out of the writer's turns when the open options leave the
// checkpoint policy to the engine: the writer's commits report the log's length, a thread
// with a connection of its own copies the log into the database file by PASSIVE passes,
// and the writer checkpoints in its own turn only past a high-water mark.
//
// Why the writer keeps a high-water pass: a pass on another connection copies frames
// into the file, but only the writer can rewind the log, and it does so only when its
// transaction began on a log copied to its last frame. Under a load that leaves the
// writer no pause longer than a pass (a pass syncs the log and the file), every pass
// ends behind the newest commit and the log would grow without limit. Past the mark the
// background passes run back to back, each copying and syncing what was committed
// during the one before, so what is left shrinks; the writer's own pass then copies the
// last few frames and its next transaction rewinds the log. What a pass costs is mostly
// syncing what it copied, so the writer's turn pays for a few frames, not for the
// thousands a pass from the mark would copy. A reader that holds an old snapshot keeps
// any checkpoint from copying past it, this one included; the log grows until that
// reader lets go, and then the next pass and transaction rewind it, and the first commit
// of the rewound log cuts the file back to about the mark's size. A RESTART or TRUNCATE
// pass from the thread would instead take the write lock and wait for readers while
// holding it, putting the writer to sleep in its busy handler.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::connection {

// Frames are pages of the log. A background pass is asked for each time the log has
// grown by kBackgroundPassFrames since the last one was asked for: 4096 frames are about
// one hash segment of the log's index, and a transaction looks pages up only among the
// frames after the last pass, so its look-ups probe a table or two.
inline constexpr std::uint32_t kBackgroundPassFrames = 4'096;
// Past this length the log is to be rewound: the writer's commit runs the pass that
// copies its last frames, once the background has left it at most a sixteenth of
// kBackgroundPassFrames to copy, or regardless once the log is a whole
// kBackgroundPassFrames past the mark. 16384 pages of 4 KiB: the log this engine let
// grow before.
inline constexpr std::uint32_t kWriterHighWaterFrames = 16'384;

struct WalThresholds {
  std::uint32_t pass_every = kBackgroundPassFrames;  // above 0
  std::uint32_t high_water = kWriterHighWaterFrames;

  // What the writer's pass may be left to copy past the mark.
  std::uint32_t writer_leftover() const { return pass_every / 16; }
  // Where the writer passes whatever is left, at most once per pass_every frames after
  // (a reader pinning the log would otherwise make every commit try).
  std::uint32_t hard_limit() const { return high_water + pass_every; }
  // The frames the log file keeps room for once rewound: the hard limit and what the
  // commits that cross it add.
  std::uint32_t kept_frames() const { return hard_limit() + pass_every; }
};

// What the writer's commits, the checkpoint thread and the explicit checkpoint share.
class WalWatch {
 public:
  explicit WalWatch(WalThresholds thresholds = {}) : thresholds_(thresholds) {}
  WalWatch(const WalWatch&) = delete;
  WalWatch& operator=(const WalWatch&) = delete;

  // The writer's WAL hook, on the writer's thread. Below the high-water mark the ledger's
  // log ("main") only wakes the background pass, each time it has grown by pass_every
  // since the last wake or since the log was rewound. Past the mark it wakes it at every
  // commit until the last background pass left at most writer_leftover frames to copy,
  // or the log reached the hard limit; then the commit runs a PASSIVE pass itself,
  // unless a background pass holds the log right now (then the next commit tries). Any
  // other schema's log (an attached database in WAL mode) has no thread to copy it and
  // is passed at the high-water mark, as SQLite's own automatic checkpoint would.
  void committed(const sqlite::WalCommit& commit);

  // The thread's wait: true once a pass is due, false when `stop` is requested first.
  bool wait_until_due(std::stop_token stop);

  // Held by every pass on the ledger's log and by the explicit checkpoint while it runs:
  // SQLite lets one checkpoint run at a time and answers a second with busy at once, so
  // without it a request for a checkpoint could report a reader where there was our own
  // pass. The explicit checkpoint therefore waits for a background pass under way.
  std::unique_lock<std::mutex> hold_passes() { return std::unique_lock(passes_); }

  // Runs one background pass on `conn` (not the writer) with the passes held, syncs the
  // database file and counts the pass.
  Result<void> background_pass(sqlite::Connection& conn);

  // For tests and diagnostics.
  // Frames in the ledger's log after the writer's latest commit (0 before the first).
  std::uint32_t frames() const { return frames_.load(std::memory_order_relaxed); }
  // Passes the writer's commits ran on the ledger's log.
  std::uint64_t writer_passes() const { return writer_passes_.load(std::memory_order_relaxed); }
  // Passes the background thread finished, failed ones included.
  std::uint64_t background_passes() const { return background_passes_.load(std::memory_order_relaxed); }
  // Frames of the log copied into the file, as the latest background pass left it.
  std::uint32_t copied() const { return copied_.load(std::memory_order_relaxed); }
  const WalThresholds& thresholds() const { return thresholds_; }

 private:
  void wake();

  const WalThresholds thresholds_;
  std::atomic<std::uint32_t> frames_{0};
  std::atomic<std::uint64_t> writer_passes_{0};
  std::atomic<std::uint64_t> background_passes_{0};
  // The frames of the log copied into the file after the latest background pass.
  std::atomic<std::uint32_t> copied_{0};
  // The writer's thread alone reads and writes these three.
  std::uint32_t last_frames_ = 0;  // the log's length after the commit before
  std::uint32_t woke_at_ = 0;      // the length at the last wake; 0 after a rewind
  std::uint32_t passed_at_ = 0;    // the length at the writer's last pass; 0 after a rewind

  std::mutex due_mutex_;
  std::condition_variable_any due_changed_;
  bool due_ = false;  // guarded by due_mutex_

  std::mutex passes_;
};

// Installs the watch's rule on `writer` in place of SQLite's automatic checkpoint, and
// "PRAGMA journal_size_limit" at the log file's size at kept_frames, so that a log file
// a held reader let grow past it is cut back once the log has been rewound, and one
// rewound sooner keeps its file. The hook keeps `watch` alive for as long as the
// connection lives.
Result<void> watch_writer_commits(sqlite::Connection& writer, std::shared_ptr<WalWatch> watch);

// The background passes on a thread of their own. Destroying the task stops and joins it.
class Checkpointer {
 public:
  // Starts the thread on `conn`, a connection of its own set up like the handle's
  // reader; it runs one "PRAGMA wal_checkpoint(PASSIVE)" and syncs the database file
  // each time `watch` says a pass is due. A pass never waits for a reader or the writer: PASSIVE copies what no reader
  // still needs and leaves the rest. A failed pass is a warning and the thread goes on.
  static Checkpointer start(sqlite::Connection conn, std::shared_ptr<WalWatch> watch);

  // Asks the thread to stop and waits for it; a pass under way is finished first. Does
  // nothing once stopped.
  void stop();

 private:
  explicit Checkpointer(std::jthread thread) : thread_(std::move(thread)) {}

  std::jthread thread_;
};

}  // namespace orlith::connection
