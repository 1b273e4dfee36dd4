// The write actor: one thread that owns the writer connection and runs every change to
// a ledger, one command per turn, always preferring the high-priority queue. Each turn
// is timed from dequeue, recorded in the shared metrics before its reply is sent, and a
// successful turn raises the committed-turn count the snapshot cadence watches.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "connection/actor_state.h"
#include "connection/checkpointer.h"
#include "connection/command.h"
#include "connection/command_queue.h"
#include "connection/turn_counters.h"
#include "error/db_error.h"
#include "metrics/metrics.h"
#include "sqlite/connection.h"
#include "util/clock.h"

namespace orlith::connection {

using metrics::ActorMetrics;
using metrics::CommandKind;
using metrics::MetricsSnapshot;

// Shared by the handle, the actor and the cadence task; only the actor writes it,
// except `wal`, which the writer's commits and the background checkpoint share.
// The cadence reads it as its CommittedTurns (through TurnCounters).
struct ActorShared : TurnCounters {
  ActorMetrics metrics;
  WalWatch wal;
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
  std::uint64_t epoch() const { return shared_->epoch(); }
  // The counters the session bodies settle after their turn.
  TurnCounters& shared() const { return *shared_; }
  WalWatch& wal() const { return shared_->wal; }

  // Records the turn, counts it committed when `outcome` is a success, then replies.
  // A caller that stopped waiting only loses the answer.
  template <class T>
  void answer(Reply<T>& reply, Result<T> outcome) && {
    record(outcome.has_value());
    reply.set_value(std::move(outcome));
  }

  // The same for a chunk command: a success becomes a ChunkOutcome of its rows and this
  // turn's elapsed time, measured once for both the metrics and the answer.
  void answer_chunk(Reply<ChunkOutcome>& reply, Result<std::size_t> rows) &&;

 private:
  Turn(std::chrono::steady_clock::time_point start, CommandKind kind, ActorShared& shared)
      : start_(start), kind_(kind), shared_(&shared) {}
  // Records the turn and returns its elapsed time.
  std::chrono::nanoseconds record(bool succeeded);

  std::chrono::steady_clock::time_point start_;
  CommandKind kind_;
  ActorShared* shared_;
};

// The bodies. Each answers exactly once through its turn; the result says whether the
// loop must stop (only after Shutdown).
bool execute(HighPriCommand command, sqlite::Connection& writer, util::clock::Clock& clock, Turn turn,
             ActorState& state);
bool execute(LowPriCommand command, sqlite::Connection& writer, util::clock::Clock& clock, Turn turn,
             ActorState& state);

// What the open hands the actor beside its connection: the future-stamp rule the handle
// was opened under, and whether the planner upkeep is still due (the open found
// another connection holding the write lock).
struct ActorSetup {
  FutureStamps future_stamps;
  bool upkeep_due = false;
};

// The actor's loop; runs until a Shutdown has been answered or both queues are closed
// and drained. At the end it releases its share of the shared record, the receiver
// (discarding what is still queued), the clock and the writer connection, in that
// order. The loop's ActorState is released first of all. An internal failure of a body escapes as an exception (see WriterTask).
void run_writer_actor(sqlite::Connection writer, std::shared_ptr<util::clock::Clock> clock,
                      CommandReceiver receiver, std::shared_ptr<ActorShared> shared, ActorSetup setup = {});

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
