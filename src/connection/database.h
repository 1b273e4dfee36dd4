// The engine handle: opens a ledger file and owns what it needs while open (the pool of
// query-only readers, the two command queues into the write actor that owns the writer
// connection, the ledger clock, the record shared with the actor and the companion
// paths), and closes it in order with a final snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "branch/branch.h"
#include "connection/actor.h"
#include "connection/annotation.h"
#include "connection/bulk.h"
#include "connection/checkpoint.h"
#include "connection/checkpointer.h"
#include "connection/command.h"
#include "connection/command_queue.h"
#include "connection/concept_upsert.h"
#include "connection/diagnostic.h"
#include "connection/future_stamps.h"
#include "connection/reader_pool.h"
#include "connection/retire.h"
#include "error/db_error.h"
#include "graph/builder.h"
#include "graph/edge.h"
#include "graph/lineage.h"
#include "graph/subgraph.h"
#include "integrity/rebuild.h"
#include "integrity/shadow_rebuild.h"
#include "plan/read_plan.h"
#include "sqlite/connection.h"
#include "temporal/cadence.h"
#include "temporal/archive.h"
#include "connection/archive_requests.h"
#include "temporal/chain_check.h"
#include "temporal/rehydrate.h"
#include "temporal/state.h"
#include "util/clock.h"
#include "vector/model.h"
#include "vector/embedding_upsert.h"
#include "vector/search.h"

namespace orlith::connection {

// The writer's automatic WAL checkpoint setting.
class WalCheckpointPolicy {
 public:
  enum class Mode : std::uint8_t { Default, Disabled, Pages };

  WalCheckpointPolicy() = default;  // the engine's background checkpoint (checkpointer.h)
  static WalCheckpointPolicy disabled() { return WalCheckpointPolicy(Mode::Disabled, 0); }
  static WalCheckpointPolicy pages(std::uint32_t count) { return WalCheckpointPolicy(Mode::Pages, count); }

  Mode mode() const { return mode_; }
  std::uint32_t page_count() const { return pages_; }
  // The statement to run on the writer: none for Default, which open replaces with the
  // engine's background checkpoint.
  std::optional<std::string> pragma() const;

  bool operator==(const WalCheckpointPolicy&) const = default;

 private:
  WalCheckpointPolicy(Mode mode, std::uint32_t pages) : mode_(mode), pages_(pages) {}
  Mode mode_ = Mode::Default;
  std::uint32_t pages_ = 0;
};

// The snapshot cadence: Default is every 10000 log entries, polled every 5 seconds.
class Cadence {
 public:
  enum class Mode : std::uint8_t { Default, Disabled, Every };

  Cadence() = default;
  static Cadence disabled() { return Cadence(Mode::Disabled, 0, {}); }
  static Cadence every(std::uint64_t entries, std::chrono::nanoseconds poll) {
    return Cadence(Mode::Every, entries, poll);
  }

  Mode mode() const { return mode_; }
  struct Resolved {
    std::uint64_t every_entries;
    std::chrono::nanoseconds poll;
  };
  // What the cadence does: nothing when disabled; Default as every 10000 per 5 s.
  std::optional<Resolved> resolve() const;

 private:
  Cadence(Mode mode, std::uint64_t entries, std::chrono::nanoseconds poll)
      : mode_(mode), every_entries_(entries), poll_(poll) {}
  Mode mode_ = Mode::Default;
  std::uint64_t every_entries_ = temporal::snapshot::kDefaultEveryEntries;
  std::chrono::nanoseconds poll_ = temporal::snapshot::kDefaultPoll;
};

// The open options; every field has its default.
struct Tuning {
  std::optional<std::int32_t> writer_cache_size;
  std::optional<std::int32_t> reader_cache_size;  // also the cadence and diagnostic connections'
  WalCheckpointPolicy wal_autocheckpoint;
  Cadence cadence;
  FutureStamps future_stamps;
  std::shared_ptr<util::clock::Clock> clock;  // none: a system clock held above the stored stamps

  // Installs `c`, replacing any clock set before.
  Tuning with_clock(std::shared_ptr<util::clock::Clock> c) && {
    clock = std::move(c);
    return std::move(*this);
  }
};

// The companion paths: the last component of the ledger path replaced, so they lie
// beside it ("data/kg.sqlite3" gives "data/kg_archive.sqlite3" and "data/kg_snapshots").
std::filesystem::path derive_archive_path(const std::filesystem::path& ledger);
std::filesystem::path derive_snapshots_dir(const std::filesystem::path& ledger);

class Database {
 public:
  // Opens (creating when missing) the ledger at `path`, brings it to schema version 18,
  // floors the clock above its stored stamps and starts the write actor.
  static Result<Database> open_tuned(const std::filesystem::path& path, Tuning tuning);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) = delete;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // A handle released without a successful close logs a warning; its queued commands
  // still run and the actor then ends by itself.
  ~Database();

  // Ends the handle in order: cadence, statistics, actor shutdown and its exit status,
  // final snapshot. The handle is consumed whatever happens.
  Result<void> close() &&;

  // Requests of the write actor. Payloads are normalised first; a payload that does not
  // normalise is refused without anything being sent.
  Result<void> assert_edge(graph::edge::EdgeAssertion edge);
  Result<void> upsert_concept(ConceptUpsert value);
  // Warns first when the batch is predicted to hold the actor long.
  Result<std::size_t> write_bulk_atomic(std::vector<graph::edge::EdgeAssertion> edges);
  // Retires on the trunk, or on `branch`.
  Result<void> retire_edge(std::string source, std::string target, std::string edge_type, std::string valid_from,
                           std::string valid_to);
  Result<void> retire_edge_on(std::string branch, std::string source, std::string target, std::string edge_type,
                              std::string valid_from, std::string valid_to);
  // Registers `name` forked from `parent` now; names are taken as given (the binding
  // checks their form).
  Result<branch::Branch> fork(std::string name, std::string parent);
  Result<CheckpointReport> checkpoint();
  Result<integrity::rebuild::RebuildReport> rebuild_current();
  Result<void> register_model(const vector::model::ModelName& model, std::size_t dim);
  Result<void> rebuild_fts();
  Result<void> optimize();
  Result<void> analyze();

  // Chunked bulk writes, atomic per chunk and not overall: all rows are validated
  // first (the first invalid one stops the call with written 0, nothing sent), then
  // sent one low-priority chunk at a time, each chunk sized from the actor's hold of
  // the one before. Runs on the caller's thread; the progress callback is called there
  // between chunks. Returns the rows written, or what stopped the call with the rows
  // that earlier chunks committed.
  BulkResult bulk_import_with(std::vector<graph::edge::EdgeAssertion> edges, BulkControl control = {});
  BulkResult write_concepts_with(std::vector<ConceptUpsert> concepts, BulkControl control = {});
  BulkResult upsert_embeddings_with(const vector::model::ModelName& model,
                                    std::vector<vector::upsert::EmbeddingRow> rows, BulkControl control = {});
  BulkResult write_analytics_annotations_with(std::vector<Annotation> annotations, BulkControl control = {});

  // History between the ledger and its cold archive, each session one low-priority
  // turn. Everything superseded before `cutoff` (normalised first: InvalidTimestamp,
  // nothing sent) in one session.
  Result<temporal::archive::ArchiveReport> archive(const std::string& cutoff);
  // The same cut into sessions of one `window` each, from the oldest hot stamp below
  // the cutoff, sent one at a time; at most MAX_ARCHIVE_SESSIONS (else ArchiveWindow,
  // as for a zero window, before anything is sent). The first failure ends the call
  // with its error; the sessions before it stay archived.
  Result<std::vector<temporal::archive::ArchiveReport>> archive_windowed(const std::string& cutoff,
                                                                         std::chrono::nanoseconds window);
  // Everything lineage `branch` holds; whether it may go is the session's decision.
  Result<temporal::archive::ArchiveReport> archive_branch(std::string branch);
  // Named concepts back from the archive; an empty list is sent too.
  Result<temporal::archive::RehydrateReport> rehydrate(std::vector<std::string> ids);

  // One step of the chunked rebuild of links_current, answered by its own outcome.
  Result<integrity::shadow::ShadowOutcome> shadow_step(integrity::shadow::ShadowStep step);
  // Rebuilds links_current through a shadow table in short low-priority turns and swaps
  // it in at the end; RebuildInterrupted when an archive session, lineage archiving or
  // rehydration committed meanwhile (links_current untouched: run it again). A second
  // call on this handle waits for a running one, since both would build in the one
  // shadow table.
  Result<integrity::rebuild::RebuildReport> rebuild_current_chunked();

  // Reads, each on a reader leased for it (reader_pool.h) in the caller's thread; they
  // never wait for the write actor or for another read, and each sees one state of the
  // file, with every write committed before it began. Instants go through
  // timestamp::normalize first where noted, so a malformed one is InvalidTimestamp
  // before anything is read; every other failure is the forwarded function's own.
  // The whole state believed at `instant` (normalised).
  Result<temporal::replay::MaterializedState> reconstruct(const std::string& instant) const;
  // The state lineage `branch` believed at `instant` (normalised).
  Result<temporal::replay::MaterializedState> reconstruct_on(const std::string& instant,
                                                             const branch::BranchId& branch) const;
  // `instant` is taken as given (canonical).
  Result<temporal::replay::ChainCheck> verify_snapshot_chain(const std::string& instant) const;
  // None with fewer than two snapshots.
  Result<std::optional<temporal::replay::ChainCheck>> verify_last_link() const;
  // The edges the plan selects; a plan without a valid instant reads at the clock's now.
  Result<std::vector<temporal::replay::EdgeBelief>> edges(const plan::ReadPlan& plan) const;
  // Nearest first, starting with the lineage itself; UnknownBranch for an unknown name.
  Result<std::vector<graph::lineage::Ancestor>> ancestry(const std::string& name) const;
  // Every lineage: roots first, then by creation instant, then by name.
  Result<std::vector<branch::Branch>> branches() const;
  Result<graph::subgraph::Subgraph> load_subgraph_with(const graph::builder::TraversalBuilder& builder,
                                                       std::uint64_t byte_budget, const std::string& now) const;
  // What `a` holds that `b` lacks or holds differently.
  Result<std::vector<branch::Divergence>> diff(const branch::BranchId& a, const branch::BranchId& b) const;

  // Plain reads of the handle.
  const std::filesystem::path& path() const { return state_->path; }
  const std::filesystem::path& archive_path() const { return state_->archive_path; }
  const std::filesystem::path& snapshots_dir() const { return state_->snapshots_dir; }
  std::uint32_t schema_version() const { return state_->schema_version; }
  MetricsSnapshot metrics() const { return state_->shared->metrics.snapshot(); }
  // The log's length and the checkpoint passes run on it under the Default WAL policy.
  const WalWatch& wal() const { return state_->shared->wal; }
  // A reader for one read: a read transaction of its own, begun now, so the read sees
  // every write committed before this call and nothing committed after.
  Result<ReaderPool::Lease> lease_reader() const { return state_->readers->lease(); }
  // Runs `read` (sqlite::Connection& -> Result<T>) on a reader leased for it, and
  // returns its result; a lease that cannot be had is the result's error.
  template <class Read>
  std::invoke_result_t<Read, sqlite::Connection&> with_reader(Read&& read) const {
    auto lease = lease_reader();
    if (!lease) return std::unexpected(std::move(lease.error()));
    return std::forward<Read>(read)(**lease);
  }
  // The readers, for tests that count them.
  const ReaderPool& readers() const { return *state_->readers; }
  util::clock::Clock& clock() { return *state_->clock; }
  // The lazily opened read-only connection of diagnostic queries.
  DiagnosticSlot& diagnostic() { return state_->diagnostic; }

  // The send paths: build a command around a fresh reply, queue it (waiting while the
  // queue is full) and wait for the answer. WriterUnavailable when the queue is closed,
  // WriterDroppedResponder when the reply is dropped unanswered.
  template <class T, class Build>
  Result<T> high(Build build) {
    return send<T>(state_->high_tx, std::move(build));
  }
  template <class T, class Build>
  Result<T> low(Build build) {
    return send<T>(state_->low_tx, std::move(build));
  }

 private:
  // Released in this order by the destructor.
  struct State {
    std::filesystem::path path;
    std::shared_ptr<ReaderPool> readers;
    CommandSender<HighPriCommand> high_tx;
    CommandSender<LowPriCommand> low_tx;
    std::shared_ptr<util::clock::Clock> clock;
    std::filesystem::path archive_path;
    std::filesystem::path snapshots_dir;
    DiagnosticSlot diagnostic;  // empty until the first diagnostic request
    std::optional<WriterTask> writer;  // taken by close
    // Present while the cadence runs; released, it stops and joins its thread.
    std::optional<temporal::snapshot::CadenceTask> cadence;
    // Present while the background checkpoint runs (the Default WAL policy); released,
    // it stops and joins its thread.
    std::optional<Checkpointer> checkpointer;
    std::shared_ptr<ActorShared> shared;
    std::optional<std::int32_t> reader_cache_size;
    std::uint32_t schema_version = 0;
    bool closed = false;
    // Held for the length of a chunked rebuild.
    std::mutex shadow_build;
  };

  Result<void> retire(RetireRequest request);

  // The chunk loop of the bulk writes: `wrap` builds the kind's command from one chunk
  // and its reply.
  template <class Row, class Wrap>
  BulkResult low_chunked(std::vector<Row> rows, std::size_t start, const BulkControl& control, Wrap wrap) {
    return run_chunked(std::move(rows), start, control, [&](std::vector<Row> chunk) {
      return low<ChunkOutcome>([&](Reply<ChunkOutcome> reply) { return wrap(std::move(chunk), std::move(reply)); });
    });
  }

  explicit Database(std::unique_ptr<State> state) : state_(std::move(state)) {}

  template <class T, class Command, class Build>
  static Result<T> send(CommandSender<Command>& tx, Build build) {
    Reply<T> reply;
    auto answer = reply.get_future();
    if (!tx.send(Command(build(std::move(reply))))) return std::unexpected(DbError::writer_unavailable());
    return await_reply(answer);
  }

  template <class T>
  static Result<T> await_reply(std::future<Result<T>>& answer) {
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return std::unexpected(DbError::writer_dropped_responder());
    }
  }

  std::unique_ptr<State> state_;  // empty once moved from
};

}  // namespace orlith::connection
