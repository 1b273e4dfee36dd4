// The write actor: one thread that owns the writer connection and runs every change to
// a ledger, one command per turn, always preferring the high-priority queue. Each turn
// is timed from dequeue, recorded in the shared metrics before its reply is sent, and a
// successful turn raises the committed-turn count the snapshot cadence watches.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection/command.h"
#include "connection/command_queue.h"
#include "connection/turn_counters.h"
#include "error/db_error.h"
#include "sqlite/connection.h"
#include "util/clock.h"

namespace orlith::connection {

// GAP: the writer metrics (src/metrics, CommandKind and ActorMetrics) are being built
// on another branch. Until they land the actor records through this stand-in, which
// has the same recording calls, so the swap is a change of the two aliases below.
namespace interim_metrics {

enum class CommandKind : std::uint8_t {
  AssertEdge,
  RetireEdge,
  UpsertConcept,
  WriteBulkAtomic,
  RebuildCurrent,
  RegisterModel,
  Shutdown,
  BulkImportChunk,
  WriteConceptsChunk,
  WriteAnalyticsChunk,
  UpsertEmbeddingChunk,
  Archive,
  RebuildFts,
  ShadowRebuild,
  Analyze,
  Rehydrate,
  Checkpoint,
  Optimize,
  Fork,
  ArchiveBranch,
  ShadowSwap,
};
inline constexpr std::size_t kCommandKinds = 21;
inline constexpr std::uint64_t kMaxTurnMicros = (std::uint64_t{1} << 56) - 1;

struct KindSnapshot {
  CommandKind kind = CommandKind::AssertEdge;
  std::uint64_t turns = 0;
};

struct MetricsSnapshot {
  std::vector<KindSnapshot> kinds;
  std::uint64_t turns = 0;
  std::uint64_t depth_samples = 0;
  std::uint64_t high_depth_max = 0;
  std::uint64_t low_depth_max = 0;
  std::uint64_t low_starved_turns = 0;
  std::uint64_t low_starved_run_max = 0;
};

// Whole microseconds, saturating where the packed longest turn runs out of bits.
std::uint64_t turn_micros(std::chrono::nanoseconds elapsed);

class ActorMetrics {
 public:
  void record_turn(CommandKind kind, std::uint64_t micros, std::chrono::nanoseconds elapsed);
  void record_depths(std::uint64_t high, std::uint64_t low);
  void record_high_turn(std::uint64_t low_depth);
  void record_low_turn();
  MetricsSnapshot snapshot() const;

 private:
  using Counter = std::atomic<std::uint64_t>;
  std::array<Counter, kCommandKinds> turns_{};
  Counter depth_samples_{0};
  Counter high_depth_max_{0};
  Counter low_depth_max_{0};
  Counter low_starved_turns_{0};
  Counter low_starved_run_{0};
  Counter low_starved_run_max_{0};
};

}  // namespace interim_metrics

using CommandKind = interim_metrics::CommandKind;
using ActorMetrics = interim_metrics::ActorMetrics;
using MetricsSnapshot = interim_metrics::MetricsSnapshot;

// Shared by the handle, the actor and the cadence task; only the actor writes it.
struct ActorShared {
  ActorMetrics metrics;
  TurnCounters counters;  // committed turns and the archive epoch

  std::uint64_t committed_turns() const { return counters.committed_turns(); }
};

CommandKind kind_of(const HighPriCommand& command);
CommandKind kind_of(const LowPriCommand& command);

// One timed turn, from the moment its command left the queue.
class Turn {
 public:
  static Turn start(CommandKind kind, ActorShared& shared) {
    return Turn(std::chrono::steady_clock::now(), kind, shared);
  }

  CommandKind kind() const { return kind_; }
  std::uint64_t epoch() const { return shared_->counters.epoch(); }

  // Records the turn, counts it committed when `outcome` is a success, then replies.
  // A caller that stopped waiting only loses the answer.
  template <class T>
  void answer(Reply<T>& reply, Result<T> outcome) && {
    record(outcome.has_value());
    reply.set_value(std::move(outcome));
  }

 private:
  Turn(std::chrono::steady_clock::time_point start, CommandKind kind, ActorShared& shared)
      : start_(start), kind_(kind), shared_(&shared) {}
  void record(bool succeeded);

  std::chrono::steady_clock::time_point start_;
  CommandKind kind_;
  ActorShared* shared_;
};

// The bodies. Each answers exactly once through its turn; the result says whether the
// loop must stop (only after Shutdown).
bool execute(HighPriCommand command, sqlite::Connection& writer, util::clock::Clock& clock, Turn turn);
bool execute(LowPriCommand command, sqlite::Connection& writer, util::clock::Clock& clock, Turn turn);

// The actor's loop; runs until a Shutdown has been answered or both queues are closed
// and drained. At the end it releases its share of the shared record, the receiver
// (discarding what is still queued), the clock and the writer connection, in that
// order. An internal failure of a body escapes as an exception (see WriterTask).
void run_writer_actor(sqlite::Connection writer, std::shared_ptr<util::clock::Clock> clock,
                      CommandReceiver receiver, std::shared_ptr<ActorShared> shared);

// The join handle of the actor's thread. The thread catches an exception that ends its
// body and keeps its description: that is the actor's abnormal exit, which close reports.
// Released without join, the thread is detached: it goes on and ends by itself.
class WriterTask {
 public:
  static WriterTask spawn(std::function<void()> body);

  WriterTask(WriterTask&&) noexcept = default;
  WriterTask& operator=(WriterTask&&) noexcept;
  WriterTask(const WriterTask&) = delete;
  WriterTask& operator=(const WriterTask&) = delete;
  ~WriterTask();

  // Waits for the thread to end: nothing when the body returned, else how it ended.
  std::optional<std::string> join();

 private:
  WriterTask(std::thread thread, std::shared_ptr<std::optional<std::string>> failure)
      : thread_(std::move(thread)), failure_(std::move(failure)) {}

  std::thread thread_;
  // Written by the thread before it ends, read after join.
  std::shared_ptr<std::optional<std::string>> failure_;
};

// Nothing for a clean exit; else WriterStopped "the write actor did not exit cleanly: {}".
Result<void> writer_exit(const std::optional<std::string>& failure);

}  // namespace orlith::connection
