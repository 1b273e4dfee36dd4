// Opening and closing a ledger: connection set-up, the ladder, the clock floor, the
// actor's start, the companion paths, the re-anchor after an upgrade; and the orderly
// close with its final snapshot.
#include "connection/database.h"

#include <utility>

#include <fmt/format.h>

#include "branch/diff.h"
#include "branch/list.h"
#include "connection/archive_requests.h"
#include "connection/edge_batch.h"
#include "connection/shadow_driver.h"
#include "connection/writer_setup.h"
#include "graph/subgraph_load.h"
#include "plan/edges_at.h"
#include "schema/migrations.h"
#include "temporal/archive_cold.h"
#include "temporal/reconstruct.h"
#include "temporal/cadence.h"
#include "temporal/snapshot.h"
#include "util/display.h"
#include "util/log.h"
#include "util/timestamp.h"

namespace orlith::connection {

namespace {

constexpr const char* kTarget = "orlith::connection";
constexpr std::string_view kEmptyPath = "the ledger path is empty";

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = util::display::decode_utf8(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The ledger's file name, or nothing for a path that has none ("", "/", "x/..").
std::optional<std::filesystem::path> file_name_of(const std::filesystem::path& path) {
  auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// The stem when the path has one that is valid UTF-8.
std::optional<std::string> utf8_stem(const std::filesystem::path& path) {
  if (!file_name_of(path)) return std::nullopt;
  std::string stem = path.stem().string();
  if (stem.empty() || !valid_utf8(stem)) return std::nullopt;
  return stem;
}

Result<void> run_pragma(sqlite::Connection& conn, const std::string& sql) {
  if (auto r = conn.execute(sql); !r) return std::unexpected(DbError::engine(r.error()));
  return {};
}

// SQLite's own texts for a file it cannot open or read ("unable to open database file",
// "file is not a database") do not say which file; the ledger's path is added.
DbError at_path(sqlite::Error error, const std::filesystem::path& path) {
  error.message = fmt::format("{}: {}", error.message, temporal::snapshot::path_text(path));
  return DbError::engine(std::move(error));
}

Result<sqlite::Connection> connect(const std::filesystem::path& path, const sqlite::LedgerPragmas& pragmas) {
  // SQLite reads an empty name as a private temporary database, so the writer and the
  // reader would each get their own, neither of them a ledger.
  if (path.empty()) return std::unexpected(DbError::engine(sqlite::Error::misuse(std::string(kEmptyPath))));
  auto conn = sqlite::Connection::open(path.string(), sqlite::OpenMode::ReadWriteCreate);
  if (!conn) return std::unexpected(at_path(conn.error(), path));
  if (auto r = conn->configure_ledger(pragmas); !r) return std::unexpected(at_path(r.error(), path));
  return std::move(*conn);
}

// The archive argument of the re-anchor's and the final snapshot's write: the archive
// is read only when present.
temporal::replay::OptionalPath present_archive(const std::filesystem::path& archive_path) {
  if (temporal::archive::archive_present(archive_path)) return archive_path;
  return std::nullopt;
}

// The ledger path made absolute against the working directory of the open. SQLite
// resolves the file once when it opens it, but the companion files, the cadence's and
// the diagnostic connections are opened later: read then, a relative path would follow
// a chdir of the process to another directory. A path that cannot be made absolute (an
// empty one) is kept as given.
std::filesystem::path resolved_once(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec || absolute.empty() ? path : absolute;
}

}  // namespace

std::optional<std::string> WalCheckpointPolicy::pragma() const {
  switch (mode_) {
    case Mode::Default:
      return std::nullopt;
    case Mode::Disabled:
      return std::string("PRAGMA wal_autocheckpoint = 0");
    case Mode::Pages:
      return fmt::format("PRAGMA wal_autocheckpoint = {}", pages_);
  }
  return std::nullopt;
}

std::optional<Cadence::Resolved> Cadence::resolve() const {
  switch (mode_) {
    case Mode::Default:
      return Resolved{temporal::snapshot::kDefaultEveryEntries, temporal::snapshot::kDefaultPoll};
    case Mode::Disabled:
      return std::nullopt;
    case Mode::Every:
      return Resolved{every_entries_, poll_};
  }
  return std::nullopt;
}

std::filesystem::path derive_archive_path(const std::filesystem::path& ledger) {
  std::filesystem::path out = ledger;
  if (auto stem = utf8_stem(ledger)) {
    std::string ext = ledger.extension().string();
    if (!ext.empty()) ext.erase(0, 1);  // the leading "."
    if (ext.empty() || !valid_utf8(ext)) ext = "db";
    out.replace_filename(fmt::format("{}_archive.{}", *stem, ext));
  } else if (file_name_of(ledger)) {
    out.replace_extension("archive.db");
  }
  return out;
}

std::filesystem::path derive_snapshots_dir(const std::filesystem::path& ledger) {
  std::string name = fmt::format("{}_snapshots", utf8_stem(ledger).value_or("orlith"));
  std::filesystem::path out = ledger;
  if (file_name_of(ledger)) {
    out.replace_filename(name);
  } else {
    out /= name;
  }
  return out;
}

Result<Database> Database::open_tuned(const std::filesystem::path& path, Tuning tuning) {
  auto cadence = tuning.cadence.resolve();
  // Everything below opens or derives from this one resolution; `path` is only kept, as
  // given, for the handle's path().
  const std::filesystem::path ledger = resolved_once(path);

  auto writer = connect(ledger, sqlite::LedgerPragmas{.query_only = false, .cache_size = tuning.writer_cache_size});
  if (!writer) return std::unexpected(writer.error());
  const std::string checkpoint = tuning.wal_autocheckpoint.pragma().value_or(
      WalCheckpointPolicy::pages(kWriterCheckpointPages).pragma().value());
  if (auto r = run_pragma(*writer, checkpoint); !r) return std::unexpected(r.error());
  auto reader = connect(ledger, sqlite::LedgerPragmas{.query_only = true, .cache_size = tuning.reader_cache_size});
  if (!reader) return std::unexpected(reader.error());

  auto climb = schema::migrations::run(*writer);
  if (!climb) return std::unexpected(climb.error());
  if (auto r = tune_writer_for_actor(*writer); !r) return std::unexpected(r.error());

  auto queues = make_command_queues();

  auto floor = util::clock::recorded_at_floor(*reader, tuning.future_stamps);
  if (!floor) return std::unexpected(floor.error());
  std::shared_ptr<util::clock::Clock> clock = std::move(tuning.clock);
  if (clock) {
    if (*floor) clock->raise_floor(**floor);
  } else {
    clock = util::clock::SystemClock::starting_from(*floor);
  }

  auto shared = std::make_shared<ActorShared>();
  // std::function wants a copyable callable; the move-only pieces ride in shared cells.
  auto writer_task = WriterTask::spawn(
      [writer = std::make_shared<sqlite::Connection>(std::move(*writer)), clock, shared,
       receiver = std::make_shared<CommandReceiver>(std::move(queues.receiver))]() mutable {
        run_writer_actor(std::move(*writer), std::move(clock), std::move(*receiver), std::move(shared));
      });

  auto archive_path = derive_archive_path(ledger);
  auto snapshots_dir = derive_snapshots_dir(ledger);
  std::optional<temporal::snapshot::CadenceTask> cadence_task;
  if (cadence) {
    // A failure here comes after the actor started: its handle is let go and the
    // senders dropped, so the actor finds both queues closed and ends by itself.
    auto started = temporal::snapshot::CadenceTask::start(
        ledger.string(), sqlite::LedgerPragmas{.query_only = true, .cache_size = tuning.reader_cache_size},
        temporal::snapshot::CadenceOptions{.snapshots_dir = snapshots_dir,
                                           .archive_path = archive_path,
                                           .every_entries = cadence->every_entries,
                                           .poll = cadence->poll},
        shared);
    if (!started) return std::unexpected(started.error());
    cadence_task = std::move(*started);
  }

  auto state = std::unique_ptr<State>(new State{
      .path = path,
      .reader = std::move(*reader),
      .high_tx = std::move(queues.high),
      .low_tx = std::move(queues.low),
      .clock = clock,
      .archive_path = std::move(archive_path),
      .snapshots_dir = std::move(snapshots_dir),
      .diagnostic = DiagnosticSlot(ledger, tuning.reader_cache_size),
      .writer = std::move(writer_task),
      .cadence = std::move(cadence_task),
      .shared = std::move(shared),
      .reader_cache_size = tuning.reader_cache_size,
      .schema_version = schema::migrations::CURRENT_VERSION,
      .closed = false,
      .shadow_build = {},
  });
  Database db(std::move(state));

  if (cadence && climb->from != 0 && climb->from != climb->to) {
    std::string now = db.state_->clock->now();
    auto written = temporal::snapshot::write_final(db.state_->reader, db.state_->snapshots_dir, now,
                                                   present_archive(db.state_->archive_path));
    if (written) {
      log::info(kTarget, fmt::format("schema moved v{} -> v{}; re-anchored snapshots at {}", climb->from, climb->to,
                                     util::display::quote(temporal::snapshot::path_text(*written))));
    } else {
      log::warn(kTarget, fmt::format("schema moved v{} -> v{} but the re-anchor failed: {}. Reconstruction stays "
                                     "correct and folds from genesis until the cadence writes one.",
                                     climb->from, climb->to, written.error().message()));
    }
  }
  return db;
}

Database::Database(Database&& other) noexcept = default;

Database::~Database() {
  if (!state_) return;
  if (!state_->closed) {
    log::warn(kTarget,
              "Database dropped without close(): the final snapshot was not written, so the next reconstruct folds "
              "from an older anchor, and the write actor's exit status was not checked. Prefer close().await.");
  }
  // In the order of declaration, which member destruction would reverse: the senders go
  // before the actor's handle, so the actor runs what is queued and ends by itself, and
  // letting go of the handle does not wait for it.
  State& s = *state_;
  s.reader = sqlite::Connection();
  s.high_tx.release();
  s.low_tx.release();
  s.clock.reset();
  s.writer.reset();
  s.cadence.reset();
  state_.reset();
}

Result<void> Database::close() && {
  // Consumed: the handle is released when this returns, closed or not.
  Database self(std::move(*this));
  State& s = *self.state_;

  // How the cadence task ended is not examined: it logs its own troubles.
  if (s.cadence) s.cadence->stop();

  if (auto r = self.optimize(); !r) {
    log::warn(kTarget, fmt::format("PRAGMA optimize failed during close(): {}. Statistics may be stale for the next "
                                   "process; call analyze() to rebuild them. Nothing else is affected.",
                                   r.error().message()));
  }

  // Every outcome of the shutdown is ignored: the actor's exit status is what counts.
  (void)self.high<void>([](Reply<void> reply) { return high_pri::Shutdown{std::move(reply)}; });

  if (s.writer) {
    auto exit = writer_exit(s.writer->join());
    s.writer.reset();
    if (!exit) return exit;
  }

  // A session that wrote nothing leaves the newest snapshot holding the whole log; it is
  // not written again.
  auto written = temporal::snapshot::write_final_unless_held(s.reader, s.snapshots_dir, s.clock->now(),
                                                             present_archive(s.archive_path));
  if (!written) return std::unexpected(written.error());
  s.closed = true;
  return {};
}

Result<void> Database::assert_edge(graph::edge::EdgeAssertion edge) {
  auto normal = std::move(edge).normalized();
  if (!normal) return std::unexpected(normal.error());
  return high<void>([&](Reply<void> reply) { return high_pri::AssertEdge{std::move(*normal), std::move(reply)}; });
}

Result<void> Database::upsert_concept(ConceptUpsert value) {
  auto normal = std::move(value).normalized();
  if (!normal) return std::unexpected(normal.error());
  return high<void>([&](Reply<void> reply) { return high_pri::UpsertConcept{std::move(*normal), std::move(reply)}; });
}

Result<std::size_t> Database::write_bulk_atomic(std::vector<graph::edge::EdgeAssertion> edges) {
  // The warning comes first, so a batch that then fails validation has still warned.
  warn_if_long_hold(edges);
  auto normal = graph::edge::normalize_all(std::move(edges));
  if (!normal) return std::unexpected(normal.error());
  return high<std::size_t>(
      [&](Reply<std::size_t> reply) { return high_pri::WriteBulkAtomic{std::move(*normal), std::move(reply)}; });
}

Result<void> Database::retire_edge(std::string source, std::string target, std::string edge_type,
                                   std::string valid_from, std::string valid_to) {
  return retire(RetireRequest{std::nullopt, std::move(source), std::move(target), std::move(edge_type),
                              std::move(valid_from), std::move(valid_to)});
}

Result<void> Database::retire_edge_on(std::string branch, std::string source, std::string target,
                                      std::string edge_type, std::string valid_from, std::string valid_to) {
  return retire(RetireRequest{std::move(branch), std::move(source), std::move(target), std::move(edge_type),
                              std::move(valid_from), std::move(valid_to)});
}

Result<void> Database::retire(RetireRequest request) {
  auto normal = std::move(request).normalized();
  if (!normal) return std::unexpected(normal.error());
  return high<void>([&](Reply<void> reply) { return high_pri::RetireEdge{std::move(*normal), std::move(reply)}; });
}

Result<branch::Branch> Database::fork(std::string name, std::string parent) {
  return high<branch::Branch>([&](Reply<branch::Branch> reply) {
    return high_pri::Fork{std::move(name), std::move(parent), std::move(reply)};
  });
}

Result<CheckpointReport> Database::checkpoint() {
  return high<CheckpointReport>([](Reply<CheckpointReport> reply) { return high_pri::Checkpoint{std::move(reply)}; });
}

Result<integrity::rebuild::RebuildReport> Database::rebuild_current() {
  return high<integrity::rebuild::RebuildReport>(
      [](Reply<integrity::rebuild::RebuildReport> reply) { return high_pri::RebuildCurrent{std::move(reply)}; });
}

Result<void> Database::register_model(const vector::model::ModelName& model, std::size_t dim) {
  return high<void>([&](Reply<void> reply) { return high_pri::RegisterModel{dim, model.str(), std::move(reply)}; });
}

Result<void> Database::rebuild_fts() {
  return low<void>([](Reply<void> reply) { return low_pri::RebuildFts{std::move(reply)}; });
}

Result<void> Database::optimize() {
  return low<void>([](Reply<void> reply) { return low_pri::Maintenance{true, std::move(reply)}; });
}

Result<void> Database::analyze() {
  return low<void>([](Reply<void> reply) { return low_pri::Maintenance{false, std::move(reply)}; });
}

BulkResult Database::bulk_import_with(std::vector<graph::edge::EdgeAssertion> edges, BulkControl control) {
  auto normal = graph::edge::normalize_all(std::move(edges));
  if (!normal) return std::unexpected(error::BulkInterrupted{std::move(normal.error()), 0});
  return low_chunked(std::move(*normal), CHUNK_ROWS_EDGES, control,
                     [](std::vector<graph::edge::EdgeAssertion> rows, Reply<ChunkOutcome> reply) {
                       return low_pri::BulkImportChunk{std::move(rows), std::move(reply)};
                     });
}

BulkResult Database::write_concepts_with(std::vector<ConceptUpsert> concepts, BulkControl control) {
  auto normal = normalize_all(std::move(concepts));
  if (!normal) return std::unexpected(error::BulkInterrupted{std::move(normal.error()), 0});
  return low_chunked(std::move(*normal), CHUNK_ROWS_CONCEPTS, control,
                     [](std::vector<ConceptUpsert> rows, Reply<ChunkOutcome> reply) {
                       return low_pri::WriteConceptsChunk{std::move(rows), std::move(reply)};
                     });
}

BulkResult Database::upsert_embeddings_with(const vector::model::ModelName& model,
                                            std::vector<vector::search::EmbeddingRow> rows, BulkControl control) {
  return low_chunked(std::move(rows), CHUNK_ROWS_EMBEDDINGS, control,
                     [&](std::vector<vector::search::EmbeddingRow> chunk, Reply<ChunkOutcome> reply) {
                       return low_pri::UpsertEmbeddingChunk{std::move(chunk), model, std::move(reply)};
                     });
}

BulkResult Database::write_analytics_annotations_with(std::vector<Annotation> annotations, BulkControl control) {
  return low_chunked(std::move(annotations), CHUNK_ROWS_ANNOTATIONS, control,
                     [](std::vector<Annotation> rows, Reply<ChunkOutcome> reply) {
                       return low_pri::WriteAnalyticsChunk{std::move(rows), std::move(reply)};
                     });
}

Result<temporal::replay::MaterializedState> Database::reconstruct(const std::string& instant) const {
  auto at = util::timestamp::normalize(instant);
  if (!at) return std::unexpected(at.error());
  return temporal::replay::reconstruct(state_->reader, *at, state_->archive_path, state_->snapshots_dir);
}

Result<temporal::replay::MaterializedState> Database::reconstruct_on(const std::string& instant,
                                                                     const branch::BranchId& branch) const {
  auto at = util::timestamp::normalize(instant);
  if (!at) return std::unexpected(at.error());
  return temporal::replay::reconstruct_on(state_->reader, *at, branch, state_->archive_path, state_->snapshots_dir);
}

Result<temporal::replay::ChainCheck> Database::verify_snapshot_chain(const std::string& instant) const {
  // The check itself reads the archive only when its file is present.
  return temporal::replay::verify_snapshot_chain(state_->reader, instant, state_->archive_path,
                                                 state_->snapshots_dir);
}

Result<std::optional<temporal::replay::ChainCheck>> Database::verify_last_link() const {
  temporal::replay::OptionalPath archive;
  if (temporal::archive::archive_present(state_->archive_path)) archive = state_->archive_path;
  return temporal::replay::verify_last_link(state_->reader, state_->snapshots_dir, archive);
}

Result<std::vector<temporal::replay::EdgeBelief>> Database::edges(const plan::ReadPlan& plan) const {
  std::string valid;
  if (plan.valid) {
    auto v = util::timestamp::normalize(*plan.valid);
    if (!v) return std::unexpected(v.error());
    valid = std::move(*v);
  } else {
    valid = state_->clock->now();
  }
  std::optional<std::string> recorded;
  if (plan.recorded) {
    auto r = util::timestamp::normalize(*plan.recorded);
    if (!r) return std::unexpected(r.error());
    recorded = std::move(*r);
  }
  return plan::edges_at(state_->reader, plan.branch, valid, recorded, plan.limit);
}

Result<std::vector<graph::lineage::Ancestor>> Database::ancestry(const std::string& name) const {
  auto lineages = graph::lineage::Lineages::load(state_->reader);
  if (!lineages) return std::unexpected(lineages.error());
  if (auto shape = lineages->shape(name); !shape) return std::unexpected(shape.error());
  return lineages->ancestry(name);
}

Result<std::vector<branch::Branch>> Database::branches() const { return branch::list(state_->reader); }

Result<graph::subgraph::Subgraph> Database::load_subgraph_with(const graph::builder::TraversalBuilder& builder,
                                                               std::uint64_t byte_budget,
                                                               const std::string& now) const {
  return graph::subgraph::load_subgraph_with(state_->reader, builder, now, byte_budget);
}

Result<std::vector<branch::Divergence>> Database::diff(const branch::BranchId& a, const branch::BranchId& b) const {
  return branch::diff(state_->reader, a, b);
}

Result<temporal::archive::ArchiveReport> Database::archive(const std::string& cutoff) {
  auto at = util::timestamp::normalize(cutoff);
  if (!at) return std::unexpected(at.error());
  return low<temporal::archive::ArchiveReport>([&](Reply<temporal::archive::ArchiveReport> reply) {
    return low_pri::Archive{std::move(*at), state_->archive_path, std::move(reply)};
  });
}

Result<std::vector<temporal::archive::ArchiveReport>> Database::archive_windowed(const std::string& cutoff,
                                                                                 std::chrono::nanoseconds window) {
  auto at = util::timestamp::normalize(cutoff);
  if (!at) return std::unexpected(at.error());
  auto oldest = oldest_hot_stamp(state_->reader, *at);
  if (!oldest) return std::unexpected(oldest.error());
  // Fixed before the first session: each one archives up to its own boundary,
  // including what was written below it meanwhile.
  auto boundaries = temporal::archive::window_cutoffs(*at, window, *oldest);
  if (!boundaries) return std::unexpected(boundaries.error());

  std::vector<temporal::archive::ArchiveReport> reports;
  reports.reserve(boundaries->size());
  for (auto& boundary : *boundaries) {
    auto report = low<temporal::archive::ArchiveReport>([&](Reply<temporal::archive::ArchiveReport> reply) {
      return low_pri::Archive{std::move(boundary), state_->archive_path, std::move(reply)};
    });
    if (!report) return std::unexpected(report.error());
    reports.push_back(std::move(*report));
  }
  return reports;
}

Result<temporal::archive::ArchiveReport> Database::archive_branch(std::string branch) {
  return low<temporal::archive::ArchiveReport>([&](Reply<temporal::archive::ArchiveReport> reply) {
    return low_pri::ArchiveBranch{std::move(branch), state_->archive_path, std::move(reply)};
  });
}

Result<temporal::archive::RehydrateReport> Database::rehydrate(std::vector<std::string> ids) {
  return low<temporal::archive::RehydrateReport>([&](Reply<temporal::archive::RehydrateReport> reply) {
    return low_pri::Rehydrate{std::move(ids), state_->archive_path, std::move(reply)};
  });
}

Result<integrity::shadow::ShadowOutcome> Database::shadow_step(integrity::shadow::ShadowStep step) {
  return low<integrity::shadow::ShadowOutcome>([&](Reply<integrity::shadow::ShadowOutcome> reply) {
    return low_pri::Shadow{std::move(step), std::move(reply)};
  });
}

Result<integrity::rebuild::RebuildReport> Database::rebuild_current_chunked() {
  std::lock_guard hold(state_->shadow_build);
  return drive_shadow_rebuild([this](integrity::shadow::ShadowStep step) { return shadow_step(std::move(step)); });
}

}  // namespace orlith::connection
