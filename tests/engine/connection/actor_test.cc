// The write actor's queues and loop: priority, starvation figures, turns counted for
// failures and successes, shutdown answered before the loop ends, what happens to
// commands queued behind it, and the abnormal exit of the actor's thread.
#include "connection/actor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "connection/builders.h"
#include "connection/command_queue.h"
#include "metrics/metrics.h"
#include "schema/migrations.h"
#include "test_support.h"
#include "util/clock.h"

namespace orlith::connection {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 30s;

template <class T>
Result<T> wait_for(std::future<Result<T>>& answer) {
  if (answer.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within the patience bound";
    return std::unexpected(DbError::writer_unavailable());
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(DbError::writer_dropped_responder());
  }
}

struct Ledger {
  testing::TempDir dir;
  sqlite::Connection writer;
  std::shared_ptr<util::clock::Clock> clock = util::clock::SystemClock::starting_from(std::nullopt);
  std::shared_ptr<ActorShared> shared = std::make_shared<ActorShared>();

  Ledger() {
    writer = ORLITH_ASSERT_OK(sqlite::Connection::open(dir.file("ledger.db"), sqlite::OpenMode::ReadWriteCreate));
    ORLITH_ASSERT_OK(writer.configure_ledger({}));
    ORLITH_ASSERT_OK(schema::migrations::run(writer));
  }

  std::uint64_t turns_of(CommandKind kind) const {
    return shared->metrics.snapshot().kinds[static_cast<std::size_t>(kind)].turns;
  }
};

template <class Command>
auto queue(CommandSender<HighPriCommand>& tx, Command command) {
  auto answer = command.reply.get_future();
  EXPECT_TRUE(tx.send(HighPriCommand(std::move(command))));
  return answer;
}
template <class Command>
auto queue(CommandSender<LowPriCommand>& tx, Command command) {
  auto answer = command.reply.get_future();
  EXPECT_TRUE(tx.send(LowPriCommand(std::move(command))));
  return answer;
}

// Everything is queued before the loop starts, so the order the actor sees is fixed and
// the loop runs on the test's own thread until the shutdown ends it.
TEST(WriteActor, HighBeforeLowStarvationAndWhatShutdownLeavesBehind) {
  Ledger ledger;
  auto q = make_command_queues();
  auto analyze = queue(q.low, low_pri::Maintenance{false, {}});
  auto optimize = queue(q.low, low_pri::Maintenance{true, {}});
  auto first = queue(q.high, high_pri::Checkpoint{});
  auto second = queue(q.high, high_pri::Checkpoint{});
  auto shutdown = queue(q.high, high_pri::Shutdown{});
  auto behind = queue(q.high, high_pri::Checkpoint{});

  run_writer_actor(std::move(ledger.writer), ledger.clock, std::move(q.receiver), ledger.shared);

  EXPECT_TRUE(wait_for(first).has_value());
  EXPECT_TRUE(wait_for(second).has_value());
  EXPECT_TRUE(wait_for(shutdown).has_value());
  // Queued behind the shutdown: discarded with the receiver, never run.
  for (auto* dropped : {&analyze, &optimize}) {
    auto r = wait_for(*dropped);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), error::Kind::WriterDroppedResponder);
  }
  auto r = wait_for(behind);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::Kind::WriterDroppedResponder);
  // And once the actor is gone, a send is refused.
  EXPECT_FALSE(q.high.send(high_pri::Checkpoint{}));
  EXPECT_FALSE(q.low.send(low_pri::RebuildFts{}));

  auto m = ledger.shared->metrics.snapshot();
  EXPECT_EQ(m.kinds[static_cast<std::size_t>(CommandKind::Checkpoint)].turns, 2u);
  EXPECT_EQ(m.kinds[static_cast<std::size_t>(CommandKind::Shutdown)].turns, 1u);
  EXPECT_EQ(m.kinds[static_cast<std::size_t>(CommandKind::Analyze)].turns, 0u);
  EXPECT_EQ(m.turns, 3u);
  // Each high turn passed over the two waiting low commands.
  EXPECT_EQ(m.low_starved_turns, 3u);
  EXPECT_EQ(m.low_starved_run_max, 3u);
  EXPECT_EQ(m.depth_samples, 3u);
  EXPECT_EQ(m.high_depth_max, 4u);
  EXPECT_EQ(m.low_depth_max, 2u);
  // The shutdown turn is counted committed like any other success.
  EXPECT_EQ(ledger.shared->committed_turns(), 3u);
}

TEST(WriteActor, HighTurnWithAnEmptyLowQueueStarvesNothing) {
  Ledger ledger;
  auto q = make_command_queues();
  auto checkpoint = queue(q.high, high_pri::Checkpoint{});
  auto shutdown = queue(q.high, high_pri::Shutdown{});
  run_writer_actor(std::move(ledger.writer), ledger.clock, std::move(q.receiver), ledger.shared);
  EXPECT_TRUE(wait_for(shutdown).has_value());
  EXPECT_EQ(ledger.shared->metrics.snapshot().low_starved_turns, 0u);
}

// Failures are turns like any other but never committed ones; a caller that stopped
// waiting still has its command run and counted.
TEST(WriteActor, FailedTurnsCountButDoNotCommitAndAbandonedCommandsStillRun) {
  Ledger ledger;
  auto q = make_command_queues();
  std::thread actor([&] {
    run_writer_actor(std::move(ledger.writer), ledger.clock, std::move(q.receiver), ledger.shared);
  });

  auto refused = queue(q.high, high_pri::RegisterModel{0, "m", {}});
  auto r = wait_for(refused);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::Kind::DimMismatch);
  EXPECT_EQ(ledger.turns_of(CommandKind::RegisterModel), 1u);
  EXPECT_EQ(ledger.shared->committed_turns(), 0u);

  {
    high_pri::RegisterModel abandoned{4, "m", {}};
    EXPECT_TRUE(q.high.send(std::move(abandoned)));  // nobody holds its future
  }
  auto analyze = queue(q.low, low_pri::Maintenance{false, {}});
  EXPECT_TRUE(wait_for(analyze).has_value());
  EXPECT_EQ(ledger.turns_of(CommandKind::RegisterModel), 2u);
  EXPECT_EQ(ledger.turns_of(CommandKind::Analyze), 1u);
  EXPECT_EQ(ledger.shared->committed_turns(), 2u);

  // Registering the same model with another dimension now meets the stored one.
  auto again = queue(q.high, high_pri::RegisterModel{8, "m", {}});
  auto mismatch = wait_for(again);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().unsigned_field("expected"), 4u);

  // Releasing both senders ends the loop once the queues are drained.
  q.high.release();
  q.low.release();
  actor.join();
}

TEST(WriteActor, MaintenanceKindsFollowTheFlag) {
  Ledger ledger;
  auto q = make_command_queues();
  auto optimize = queue(q.low, low_pri::Maintenance{true, {}});
  auto fts = queue(q.low, low_pri::RebuildFts{});
  q.high.release();
  q.low.release();
  run_writer_actor(std::move(ledger.writer), ledger.clock, std::move(q.receiver), ledger.shared);
  EXPECT_TRUE(wait_for(optimize).has_value());
  EXPECT_TRUE(wait_for(fts).has_value());
  EXPECT_EQ(ledger.turns_of(CommandKind::Optimize), 1u);
  EXPECT_EQ(ledger.turns_of(CommandKind::Analyze), 0u);
  EXPECT_EQ(ledger.turns_of(CommandKind::RebuildFts), 1u);
}

// The low-priority envelope: chunk answers carry their rows and the turn's hold, every
// command is recorded under its own kind, and a session settles the epoch.
TEST(WriteActor, LowPriorityAnswersKindsAndEpoch) {
  Ledger ledger;
  auto q = make_command_queues();
  std::thread actor([&] {
    run_writer_actor(std::move(ledger.writer), ledger.clock, std::move(q.receiver), ledger.shared);
  });

  auto concepts = queue(q.low, low_pri::WriteConceptsChunk{{testing::concept_row("a", "2024-01-01T00:00:00.000000Z"),
                                                             testing::concept_row("d", "2024-01-01T00:00:00.000000Z")},
                                                            {}});
  auto chunk = wait_for(concepts);
  ASSERT_TRUE(chunk.has_value()) << chunk.error().message();
  EXPECT_EQ(chunk->rows, 2u);
  EXPECT_GT(chunk->held.count(), 0);

  auto embeddings = queue(q.low, low_pri::UpsertEmbeddingChunk{
                                     {}, ORLITH_ASSERT_OK(vector::model::ModelName::make("absent")), {}});
  EXPECT_EQ(ORLITH_ASSERT_OK(wait_for(embeddings)).rows, 0u);  // no rows: nothing read

  auto refused = queue(q.low, low_pri::WriteAnalyticsChunk{{Annotation{"nobody", "l", "1"}}, {}});
  auto missing = wait_for(refused);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), error::Kind::NotFound);

  auto begun = queue(q.low, low_pri::Shadow{integrity::shadow::Begin{}, {}});
  auto begin = ORLITH_ASSERT_OK(wait_for(begun));
  EXPECT_EQ(std::get<integrity::shadow::Begun>(begin).epoch, 0u);
  auto rehydrated = queue(q.low, low_pri::Rehydrate{{}, ledger.dir.path() / "absent_archive.db", {}});
  ORLITH_ASSERT_OK(wait_for(rehydrated));
  EXPECT_EQ(ledger.shared->epoch(), 1u);
  auto swapped = queue(q.low, low_pri::Shadow{std::get<integrity::shadow::Begun>(begin).to_swap(), {}});
  auto swap = wait_for(swapped);
  ASSERT_FALSE(swap.has_value());
  EXPECT_EQ(swap.error().kind(), error::Kind::RebuildInterrupted);

  const std::pair<CommandKind, std::uint64_t> expected[] = {
      {CommandKind::WriteConceptsChunk, 1}, {CommandKind::UpsertEmbeddingChunk, 1},
      {CommandKind::WriteAnalyticsChunk, 1}, {CommandKind::ShadowRebuild, 1},
      {CommandKind::Rehydrate, 1},          {CommandKind::ShadowSwap, 1},
  };
  for (auto [kind, turns] : expected) EXPECT_EQ(ledger.turns_of(kind), turns) << metrics::name(kind);
  EXPECT_EQ(ledger.shared->committed_turns(), 4u);

  q.high.release();
  q.low.release();
  actor.join();
}

// A sender waiting for room in a full queue is released with a refusal when the actor's
// receiver goes away, rather than waiting for ever.
TEST(CommandQueues, ClosingTheReceiverReleasesAWaitingSender) {
  auto q = make_command_queues(1, 1);
  ASSERT_TRUE(q.high.send(high_pri::Checkpoint{}));
  std::promise<bool> sent;
  auto outcome = sent.get_future();
  std::thread sender([&] { sent.set_value(q.high.send(high_pri::Checkpoint{})); });
  q.receiver.close();
  ASSERT_EQ(outcome.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(outcome.get());
  sender.join();
}

TEST(WriterTask, AnInternalFailureIsWriterStoppedAtJoin) {
  auto clean = WriterTask::spawn([] {});
  EXPECT_TRUE(writer_exit(clean.join()).has_value());

  auto failed = WriterTask::spawn([] { throw std::logic_error("ledger invariant broken"); });
  auto exit = writer_exit(failed.join());
  ASSERT_FALSE(exit.has_value());
  EXPECT_EQ(exit.error().kind(), error::Kind::WriterStopped);
  EXPECT_NE(exit.error().message().find("the write actor did not exit cleanly: "), std::string::npos);
  EXPECT_NE(exit.error().message().find("ledger invariant broken"), std::string::npos);
}

}  // namespace
}  // namespace orlith::connection
