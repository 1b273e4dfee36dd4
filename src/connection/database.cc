// Opening and closing a ledger: connection set-up, the ladder, the clock floor, the
// actor's start, the companion paths, the re-anchor after an upgrade; and the orderly
// close with its final snapshot.
#include "connection/database.h"

#include <utility>

#include <fmt/format.h>

#include "connection/clock_floor.h"
#include "connection/edge_batch.h"
#include "connection/writer_setup.h"
#include "error/try.h"
#include "schema/migrations.h"
#include "temporal/cadence.h"
#include "temporal/snapshot.h"
#include "util/display.h"
#include "util/log.h"
#include "util/timestamp.h"

namespace orlith::connection {

namespace {

constexpr const char* kTarget = "orlith::connection";
constexpr std::string_view kEmptyPath = "the ledger path is empty";
// How long close() waits for another connection's write lock to refresh statistics.
constexpr std::chrono::milliseconds kCloseStatisticsWait{200};
constexpr std::string_view kStatisticsLeft =
    "close(): another connection holds the write lock; the statistics are left for a later close or analyze()";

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

  auto shared = std::make_shared<ActorShared>();
  auto writer = connect(ledger, sqlite::LedgerPragmas{.query_only = false, .cache_size = tuning.writer_cache_size});
  if (!writer) return std::unexpected(writer.error());
  // The caller's policy is SQLite's automatic checkpoint; left to the engine, the log is
  // copied by a thread of its own (checkpointer.h), started once the actor runs.
  const auto checkpoint = tuning.wal_autocheckpoint.pragma();
  auto wal_rule = checkpoint ? run_pragma(*writer, *checkpoint)
                             : watch_writer_commits(*writer, std::shared_ptr<WalWatch>(shared, &shared->wal));
  if (!wal_rule) return std::unexpected(wal_rule.error());
  const sqlite::LedgerPragmas reading{.query_only = true, .cache_size = tuning.reader_cache_size};
  auto readers = ReaderPool::open([ledger, reading] { return connect(ledger, reading); });
  if (!readers) return std::unexpected(readers.error());

  auto climb = schema::migrations::run(*writer);
  if (!climb) return std::unexpected(climb.error());
  if (auto r = tune_writer_for_actor(*writer); !r) return std::unexpected(r.error());

  auto queues = make_command_queues();

  auto floor = [&]() -> Result<std::optional<util::clock::Instant>> {
    ORLITH_ASSIGN_OR_RETURN(auto lease, (*readers)->lease());
    return recorded_at_floor(*lease, tuning.future_stamps);
  }();
  if (!floor) return std::unexpected(floor.error());
  std::shared_ptr<util::clock::Clock> clock = std::move(tuning.clock);
  if (clock) {
    if (*floor) clock->raise_floor(**floor);
  } else {
    clock = util::clock::SystemClock::starting_from(*floor);
  }

  // std::function wants a copyable callable; the move-only pieces ride in shared cells.
  auto writer_task = WriterTask::spawn(
      [writer = std::make_shared<sqlite::Connection>(std::move(*writer)), clock, shared,
       receiver = std::make_shared<CommandReceiver>(std::move(queues.receiver)),
       setup = ActorSetup{tuning.future_stamps, climb->upkeep_left}]() mutable {
        run_writer_actor(std::move(*writer), std::move(clock), std::move(*receiver), std::move(shared), setup);
      });

  auto archive_path = derive_archive_path(ledger);
  auto snapshots_dir = derive_snapshots_dir(ledger);
  std::optional<temporal::snapshot::CadenceTask> cadence_task;
  if (cadence) {
    // A failure here comes after the actor started: its handle is let go and the
    // senders dropped, so the actor finds both queues closed and ends by itself.
    auto started = temporal::snapshot::CadenceTask::start(
        ledger.string(), reading,
        temporal::snapshot::CadenceOptions{.snapshots_dir = snapshots_dir,
                                           .archive_path = archive_path,
                                           .every_entries = cadence->every_entries,
                                           .poll = cadence->poll},
        shared);
    if (!started) return std::unexpected(started.error());
    cadence_task = std::move(*started);
  }
  std::optional<Checkpointer> checkpointer;
  if (!checkpoint) {
    // Failing, it leaves the actor as a failed cadence does.
    auto conn = connect(ledger, reading);
    if (!conn) return std::unexpected(conn.error());
    checkpointer = Checkpointer::start(std::move(*conn), std::shared_ptr<WalWatch>(shared, &shared->wal));
  }

  auto state = std::unique_ptr<State>(new State{
      .path = path,
      .readers = std::move(*readers),
      .high_tx = std::move(queues.high),
      .low_tx = std::move(queues.low),
      .clock = clock,
      .archive_path = std::move(archive_path),
      .snapshots_dir = std::move(snapshots_dir),
      .diagnostic = DiagnosticSlot(ledger, tuning.reader_cache_size),
      .writer = std::move(writer_task),
      .cadence = std::move(cadence_task),
      .checkpointer = std::move(checkpointer),
      .shared = std::move(shared),
      .reader_cache_size = tuning.reader_cache_size,
      .schema_version = schema::migrations::CURRENT_VERSION,
      .closed = false,
      .shadow_build = {},
  });
  Database db(std::move(state));

  if (cadence && climb->from != 0 && climb->from != climb->to) {
    std::string now = db.state_->clock->now();
    auto written = db.with_reader([&](sqlite::Connection& reader) {
      return temporal::snapshot::write_snapshot(reader, db.state_->snapshots_dir, now, db.state_->archive_path);
    });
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
  s.readers.reset();
  s.high_tx.release();
  s.low_tx.release();
  s.clock.reset();
  s.writer.reset();
  s.cadence.reset();
  s.checkpointer.reset();
  state_.reset();
}

Result<void> Database::close() && {
  // Consumed: the handle is released when this returns, closed or not.
  Database self(std::move(*this));
  State& s = *self.state_;

  // How the cadence task ended is not examined: it logs its own troubles.
  if (s.cadence) s.cadence->stop();
  if (s.checkpointer) s.checkpointer->stop();

  // Best effort: another connection's write can hold the lock for as long as it likes,
  // and the statistics can wait for a later close or analyze().
  auto optimized = self.low<void>(
      [](Reply<void> reply) { return low_pri::Maintenance{true, std::move(reply), kCloseStatisticsWait}; });
  if (!optimized) {
    const sqlite::Error* engine = optimized.error().engine_error();
    if (engine != nullptr && engine->busy()) {
      log::debug(kTarget, std::string(kStatisticsLeft));
    } else {
      log::warn(kTarget, fmt::format("PRAGMA optimize failed during close(): {}. Statistics may be stale for the next "
                                     "process; call analyze() to rebuild them. Nothing else is affected.",
                                     optimized.error().message()));
    }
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
  const std::string now = s.clock->now();
  auto written = self.with_reader([&](sqlite::Connection& reader) {
    return temporal::snapshot::write_snapshot_unless_held(reader, s.snapshots_dir, now, s.archive_path);
  });
  if (!written) return std::unexpected(written.error());
  s.closed = true;
  return {};
}

}  // namespace orlith::connection
