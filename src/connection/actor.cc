// The write actor's loop, its turns and the bodies of the commands it runs, and the
// thread that carries it.
#include "connection/actor.h"

#include <exception>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "branch/fork.h"
#include "connection/command_stamp.h"
#include "connection/concept_write.h"
#include "connection/edge_batch.h"
#include "connection/link_row.h"
#include "connection/low_bodies.h"
#include "connection/single_edge.h"
#include "error/classify.h"
#include "integrity/rebuild.h"
#include "vector/model.h"
#include "vector/registry.h"

namespace orlith::connection {

namespace {

// Merges the arm lambdas into one visitor; std::visit refuses to compile if any alternative lacks
// an arm, so a new command must be given one here.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// An invalid name returns its error before the registry is touched, so no table name is ever
// formed from it.
Result<void> register_model(sqlite::Connection& writer, const std::string& name, std::size_t dim) {
  // The handle sends only validated names; checking again costs nothing and keeps the
  // model's table name from ever being formed out of an unchecked text.
  auto model = vector::model::ModelName::make(name);
  if (!model) return std::unexpected(model.error());
  return vector::registry::register_model(writer, *model, dim);
}

// The concept's lineage is checked through the same one-element lineage check the edge writes use;
// a failed check returns before upsert_concept writes anything.
Result<void> upsert(ActorState& state, sqlite::Connection& writer, const ConceptUpsert& value,
                    const std::string& stamp) {
  const std::string branch(value.branch_name());
  auto shape = check_lineages(state, writer, std::span<const std::string>(&branch, 1));
  if (!shape) return std::unexpected(shape.error());
  return upsert_concept(writer, value, stamp);
}

}  // namespace

// Maps each high-priority alternative to the kind its turn is measured under.
CommandKind kind_of(const HighPriCommand& command) {
  return std::visit(Overloaded{
                        [](const high_pri::AssertEdge&) { return CommandKind::AssertEdge; },
                        [](const high_pri::RetireEdge&) { return CommandKind::RetireEdge; },
                        [](const high_pri::UpsertConcept&) { return CommandKind::UpsertConcept; },
                        [](const high_pri::WriteBulkAtomic&) { return CommandKind::WriteBulkAtomic; },
                        [](const high_pri::RebuildCurrent&) { return CommandKind::RebuildCurrent; },
                        [](const high_pri::RegisterModel&) { return CommandKind::RegisterModel; },
                        [](const high_pri::Checkpoint&) { return CommandKind::Checkpoint; },
                        [](const high_pri::Fork&) { return CommandKind::Fork; },
                        [](const high_pri::Shutdown&) { return CommandKind::Shutdown; },
                    },
                    command);
}

// Maintenance and Shadow take their kind from their fields, so one alternative can count under
// more than one kind.
CommandKind kind_of(const LowPriCommand& command) {
  return std::visit(Overloaded{
                        [](const low_pri::WriteConceptsChunk&) { return CommandKind::WriteConceptsChunk; },
                        [](const low_pri::WriteAnalyticsChunk&) { return CommandKind::WriteAnalyticsChunk; },
                        [](const low_pri::UpsertEmbeddingChunk&) { return CommandKind::UpsertEmbeddingChunk; },
                        [](const low_pri::BulkImportChunk&) { return CommandKind::BulkImportChunk; },
                        [](const low_pri::Archive&) { return CommandKind::Archive; },
                        [](const low_pri::ArchiveBranch&) { return CommandKind::ArchiveBranch; },
                        [](const low_pri::Rehydrate&) { return CommandKind::Rehydrate; },
                        [](const low_pri::RebuildFts&) { return CommandKind::RebuildFts; },
                        [](const low_pri::Maintenance& m) { return statistics_kind(m.optimize); },
                        [](const low_pri::Shadow& c) { return shadow_kind(c.step); },
                    },
                    command);
}

// Time runs from the turn's start to now; every turn is recorded in the metrics, but only a
// successful one counts as a committed turn. The elapsed time is returned for the chunk reply.
std::chrono::nanoseconds Turn::record(bool succeeded) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
  shared_->metrics.record_turn(kind_, metrics::turn_micros(elapsed), elapsed);
  if (succeeded) shared_->count_committed_turn();
  return elapsed;
}

// Consumes the turn, so it is answered once; a failure is passed on unchanged, and a success
// carries the row count with the time the writer was held.
void Turn::answer_chunk(Reply<ChunkOutcome>& reply, Result<std::size_t> rows) && {
  auto held = record(rows.has_value());
  if (!rows) {
    reply.set_value(std::unexpected(std::move(rows.error())));
    return;
  }
  reply.set_value(ChunkOutcome{*rows, held});
}

// Returns true only for Shutdown, which ends the actor loop; every other arm answers its reply and
// returns false.
bool execute(HighPriCommand command, sqlite::Connection& writer, util::clock::Clock& clock, Turn turn,
             ActorState& state) {
  // The writing arms take their stamp under the write lock and before any check, so a
  // refused command has still moved the clock on.
  const auto stamped = [&](auto&& body) { return under_write_lock(writer, clock, state, body); };
  return std::visit(
      Overloaded{
          [&](high_pri::AssertEdge& c) {
            std::move(turn).answer(
                c.reply, stamped([&](const std::string& stamp) { return assert_edge(state, writer, c.edge, stamp); }));
            return false;
          },
          [&](high_pri::RetireEdge& c) {
            std::move(turn).answer(c.reply, stamped([&](const std::string& stamp) {
                                     return retire_edge(state, writer, c.request, stamp);
                                   }));
            return false;
          },
          [&](high_pri::UpsertConcept& c) {
            std::move(turn).answer(
                c.reply, stamped([&](const std::string& stamp) { return upsert(state, writer, c.value, stamp); }));
            return false;
          },
          [&](high_pri::WriteBulkAtomic& c) {
            std::move(turn).answer(c.reply, stamped([&](const std::string& stamp) {
                                     return write_edges_atomic(state, writer, c.edges, stamp);
                                   }));
            return false;
          },
          [&](high_pri::RebuildCurrent& c) {
            // RebuildCurrent and RegisterModel run without under_write_lock, so they take no stamp
            // and leave the clock where it is.
            std::move(turn).answer(c.reply, integrity::rebuild::rebuild_current(writer));
            return false;
          },
          [&](high_pri::RegisterModel& c) {
            std::move(turn).answer(c.reply, register_model(writer, c.model, c.dim));
            return false;
          },
          [&](high_pri::Checkpoint& c) {
            // The guard lives until this arm returns, so the checkpoint runs while the WAL passes
            // are held.
            auto alone = turn.wal().hold_passes();
            std::move(turn).answer(c.reply, run_checkpoint(writer));
            return false;
          },
          [&](high_pri::Fork& c) {
            // Fork takes its stamp under the write lock like the writes, but passes kStampedFork
            // as the kind of stamp.
            auto forked = under_write_lock(
                writer, clock, state,
                [&](const std::string& stamp) { return branch::fork(writer, stamp, c.name, c.parent); }, kStampedFork);
            // Whatever the outcome: the next lineage check reads `branches` afresh.
            state.forget_lineages();
            std::move(turn).answer(c.reply, std::move(forked));
            return false;
          },
          [&](high_pri::Shutdown& c) {
            // Shutdown is answered with success before the loop ends, so its caller sees the
            // reply.
            std::move(turn).answer(c.reply, Result<void>{});
            return true;
          },
      },
      command);
}

bool execute(LowPriCommand command, sqlite::Connection& writer, util::clock::Clock& clock, Turn turn,
             ActorState& state) {
  // The arms that record facts take their one stamp first thing under the write lock,
  // also for an empty chunk, so every row of a chunk shares it.
  const auto stamped = [&](auto&& body) { return under_write_lock(writer, clock, state, body); };
  std::visit(
      Overloaded{
          [&](low_pri::WriteConceptsChunk& c) {
            std::move(turn).answer_chunk(c.reply, stamped([&](const std::string& stamp) {
                                           return write_concepts_atomic(state, writer, c.rows, stamp);
                                         }));
          },
          [&](low_pri::WriteAnalyticsChunk& c) {
            std::move(turn).answer_chunk(c.reply, stamped([&](const std::string& stamp) {
                                           return write_annotations_atomic(writer, c.rows, stamp);
                                         }));
          },
          [&](low_pri::UpsertEmbeddingChunk& c) {
            // Embedding chunks take no stamp; an empty chunk answers 0 rows without touching the
            // writer.
            Result<std::size_t> rows = std::size_t{0};
            if (!c.rows.empty()) {
              auto written = vector::upsert::upsert_embedding_chunk(writer, c.model, c.rows);
              if (written) {
                rows = static_cast<std::size_t>(*written);
              } else {
                rows = std::unexpected(std::move(written.error()));
              }
            }
            std::move(turn).answer_chunk(c.reply, std::move(rows));
          },
          [&](low_pri::BulkImportChunk& c) {
            std::move(turn).answer_chunk(c.reply, stamped([&](const std::string& stamp) {
                                           return write_edges_atomic(state, writer, c.rows, stamp);
                                         }));
          },
          // A session attaches the archive, which no transaction may be open for, and
          // commits in steps of its own. Its stamp goes only to the archive's record of
          // the session, which no fold reads; it is taken as a write's is, after the look
          // at the other writers, and refused where a write would be.
          [&](low_pri::Archive& c) {
            // The stamp comes from stamp_outside_lock because the session cannot run inside an
            // open transaction; wrapping the steps in a lambda lets a refused stamp return early
            // as the reply.
            auto session = [&]() -> Result<temporal::archive::ArchiveReport> {
              ORLITH_ASSIGN_OR_RETURN(auto stamp, stamp_outside_lock(writer, clock, state, kStampedArchiveSession));
              return run_archive_session(writer, state, turn.shared(), c.cutoff, stamp, c.path);
            };
            std::move(turn).answer(c.reply, session());
          },
          [&](low_pri::ArchiveBranch& c) {
            auto session = [&]() -> Result<temporal::archive::ArchiveReport> {
              ORLITH_ASSIGN_OR_RETURN(auto stamp, stamp_outside_lock(writer, clock, state, kStampedLineageArchive));
              return run_lineage_archive(writer, state, turn.shared(), c.branch, stamp, c.path);
            };
            std::move(turn).answer(c.reply, session());
          },
          [&](low_pri::Rehydrate& c) {
            // Rehydration takes no stamp here and receives the clock itself.
            std::move(turn).answer(c.reply, run_rehydration(writer, state, turn.shared(), c.ids, c.path, clock));
          },
          [&](low_pri::RebuildFts& c) { std::move(turn).answer(c.reply, rebuild_fts(writer)); },
          [&](low_pri::Maintenance& c) {
            std::move(turn).answer(c.reply, run_statistics(writer, c.optimize, c.wait));
          },
          [&](low_pri::Shadow& c) {
            // The shadow step is given the turn's epoch.
            std::move(turn).answer(c.reply, run_shadow_step(writer, c.step, turn.epoch()));
          },
      },
      command);
  // No low-priority command stops the actor.
  return false;
}

void run_writer_actor(sqlite::Connection writer, std::shared_ptr<util::clock::Clock> clock, CommandReceiver receiver,
                      std::shared_ptr<ActorShared> shared, ActorSetup setup) {
  // Locals are released in reverse order of declaration: the caches (whose statements
  // live on the connection), the shared record, the receiver, the clock and last the
  // connection the commands ran on.
  sqlite::Connection conn = std::move(writer);
  std::shared_ptr<util::clock::Clock> own_clock = std::move(clock);
  CommandReceiver rx = std::move(receiver);
  std::shared_ptr<ActorShared> record = std::move(shared);
  ActorState state;
  // The settings from the setup go into the state before the first command runs.
  state.set_future_stamps(setup.future_stamps);
  state.set_upkeep_due(setup.upkeep_due);

  for (;;) {
    // Queue depths are recorded each round before the next command is taken.
    auto [high_depth, low_depth] = rx.depths();
    record->metrics.record_depths(high_depth, low_depth);
    auto next = rx.next();
    // When the receiver yields nothing the actor returns without any Shutdown reply.
    if (!next) return;
    // A failed look is taken again, under the lock, by a command that stamps.
    (void)notice_other_writers(conn, *own_clock, state);
    bool stop = false;
    if (auto* high = std::get_if<HighPriCommand>(&*next)) {
      // A high-priority turn records the low queue's depth at that moment alongside it.
      record->metrics.record_high_turn(low_depth);
      Turn turn = Turn::start(kind_of(*high), *record);
      stop = execute(std::move(*high), conn, *own_clock, turn, state);
    } else {
      auto& low = std::get<LowPriCommand>(*next);
      record->metrics.record_low_turn();
      Turn turn = Turn::start(kind_of(low), *record);
      stop = execute(std::move(low), conn, *own_clock, turn, state);
    }
    if (stop) return;
  }
}

// The failure slot is shared between the thread and the task. Catching every exception keeps one
// from leaving the thread body, where std::thread would call std::terminate; its text is stored
// for join to return.
WriterTask WriterTask::spawn(std::function<void()> body) {
  auto failure = std::make_shared<std::optional<std::string>>();
  std::thread thread([body = std::move(body), failure]() {
    try {
      body();
    } catch (const std::exception& e) {
      *failure = fmt::format("the actor stopped on an internal failure: {}", e.what());
    } catch (...) {
      *failure = "the actor stopped on an internal failure";
    }
  });
  return WriterTask(std::move(thread), std::move(failure));
}

// A running thread is detached before being replaced, because assigning over a joinable
// std::thread calls std::terminate.
WriterTask& WriterTask::operator=(WriterTask&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    failure_ = std::move(other.failure_);
  }
  return *this;
}

// Detaches rather than joins; the detached thread still owns its share of the failure slot, so its
// write stays valid.
WriterTask::~WriterTask() {
  if (thread_.joinable()) thread_.detach();
}

// Waits for the thread and then reads the stored failure; a task whose slot was moved out reports
// no failure.
std::optional<std::string> WriterTask::join() {
  if (thread_.joinable()) thread_.join();
  return failure_ ? *failure_ : std::nullopt;
}

// No failure text means a clean exit; any text becomes a WriterStopped error, so a failure "boom"
// reads "the write actor did not exit cleanly: boom".
Result<void> writer_exit(const std::optional<std::string>& failure) {
  if (!failure) return {};
  return std::unexpected(DbError::writer_stopped(fmt::format("the write actor did not exit cleanly: {}", *failure)));
}

}  // namespace orlith::connection
