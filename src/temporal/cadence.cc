// The cadence task's loop and tick, and the save of one snapshot with its retention.
// The task runs on its own thread and connection, so its folds read committed data
// only and never wait on the writer's connection or the shared reader.
#include "temporal/cadence.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "error/try.h"
#include "temporal/chain_check.h"
#include "temporal/snapshot.h"
#include "temporal/snapshot_store.h"
#include "util/display.h"
#include "util/log.h"
#include "util/template_fill.h"

namespace orlith::temporal::snapshot {

namespace {

using util::fill;

// The longest single pause. The wait adds its pause to the clock's reading, which a
// pause near the longest duration (a caller's "for ever") would overflow into the past.
constexpr std::chrono::nanoseconds kLongestPause = std::chrono::hours(24 * 365);

// Each maximum in a subquery of its own: together in one select they make SQLite walk
// the whole time index, where alone each is one probe (rowid and index ends).
constexpr std::string_view kLogHead =
    "SELECT (SELECT MAX(seq_id) FROM transaction_log), (SELECT MAX(recorded_at) FROM transaction_log)";

constexpr std::string_view kHeadUnreadable = "snapshot cadence: could not read the log head: {}";
constexpr std::string_view kAnchorFailed = "snapshot cadence: failed to write an anchor: {}";
constexpr std::string_view kAnchored = "snapshot cadence: anchored at seq {} ({})";
constexpr std::string_view kLinkNotRun = "snapshot cadence: the link check did not run: {}";
constexpr std::string_view kLinkDiverged =
    "snapshot cadence: the newest chain link DIVERGED at {}: {} concepts against {}, {} edges against {}; "
    "disagreements {} {}. The snapshots are a cache and can be deleted; the ledger is not implicated. "
    "Run Database::verify_snapshot_chain to find how far back it goes.";
constexpr std::string_view kWriteBroke = "the thread writing the snapshot at seq {} did not finish: {}";

struct LogHead {
  std::int64_t seq;
  std::string at;
};

// None when the log is empty (both maxima NULL) or the values are not an integer and
// a text; an error only when the statement or the row cannot be read.
Result<std::optional<LogHead>> read_log_head(sqlite::Connection& conn) {
  ORLITH_ASSIGN_OR_RETURN(auto stmt, conn.prepare(kLogHead));
  ORLITH_ASSIGN_OR_RETURN(auto row, stmt.step());
  if (!row) return std::optional<LogHead>();
  auto seq = stmt.int64(0);
  auto at = stmt.text(1);
  if (!seq || !at) return std::optional<LogHead>();
  return std::optional<LogHead>(LogHead{*seq, std::move(*at)});
}

// Whether the head lies at least `every` entries past `anchor`. Anchors come from file
// names and may be anything an int64 holds, so the difference is taken wide.
bool far_enough(std::int64_t head, std::int64_t anchor, std::uint64_t every) {
  const __int128 gap = static_cast<__int128>(head) - static_cast<__int128>(anchor);
  return gap >= static_cast<__int128>(every);
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += util::display::quote(items[i]);
  }
  out += "]";
  return out;
}

void report_divergence(const replay::ChainCheck& check) {
  const std::string composed_concepts = std::to_string(check.composed_concepts);
  const std::string folded_concepts = std::to_string(check.folded_concepts);
  const std::string composed_edges = std::to_string(check.composed_edges);
  const std::string folded_edges = std::to_string(check.folded_edges);
  const std::string concepts = quoted_list(check.concept_disagreements);
  const std::string edges = quoted_list(check.edge_disagreements);
  log::warn(std::string(kLogTarget), fill(kLinkDiverged, {check.at, composed_concepts, folded_concepts, composed_edges,
                                                       folded_edges, concepts, edges}));
}

class Cadence {
 public:
  Cadence(sqlite::Connection conn, CadenceOptions options, std::shared_ptr<const CommittedTurns> turns)
      : conn_(std::move(conn)), options_(std::move(options)), turns_(std::move(turns)) {
    last_anchor_ = newest_anchor_on_disk(options_.snapshots_dir);
    last_turns_ = turns_->committed_turns();
  }

  void run(std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(mutex);
        // Wakes early only for a stop; the predicate never holds otherwise.
        wake.wait_for(lock, stop, std::min(options_.poll, kLongestPause), [] { return false; });
      }
      // A stop already there wins over an elapsed pause.
      if (stop.stop_requested()) break;
      tick();
    }
  }

 private:
  void tick() {
    const std::uint64_t turns = turns_->committed_turns();
    if (turns == last_turns_) return;
    // Taken before anything can fail, so a tick that gives up waits for new turns.
    last_turns_ = turns;

    auto head = read_log_head(conn_);
    if (!head) {
      log::warn(std::string(kLogTarget), fill(kHeadUnreadable, {head.error().message()}));
      return;
    }
    if (!*head) return;
    if (!far_enough((*head)->seq, last_anchor_, options_.every_entries)) return;

    const replay::OptionalPath archive = options_.archive_path;
    auto written = write_snapshot(conn_, options_.snapshots_dir, (*head)->at, archive);
    if (!written) {
      log::warn(std::string(kLogTarget), fill(kAnchorFailed, {written.error().message()}));
      return;
    }
    last_anchor_ = seq_from_filename(*written).value_or((*head)->seq);
    log::debug(std::string(kLogTarget),
               fill(kAnchored, {std::to_string(last_anchor_), path_debug(*written)}));

    auto link = replay::verify_last_link(conn_, options_.snapshots_dir, archive);
    if (!link) {
      log::warn(std::string(kLogTarget), fill(kLinkNotRun, {link.error().message()}));
    } else if (*link && (*link)->diverged()) {
      report_divergence(**link);
    }
  }

  sqlite::Connection conn_;
  CadenceOptions options_;
  std::shared_ptr<const CommittedTurns> turns_;
  std::int64_t last_anchor_ = 0;  // the newest anchor known: the directory's at start, then our own
  std::uint64_t last_turns_ = 0;  // the committed-turn count last acted on
};

// Whether `anchor` holds every row of the log whose head is `head`: none is newer
// than its anchor, and none was stamped after its instant (so none it left out).
bool holds_the_log(const replay::MaterializedState& anchor, const std::optional<LogHead>& head) {
  if (!head) return true;
  return head->seq <= anchor.seq_anchor && head->at <= anchor.timestamp;
}

// write_snapshot's steps; with `unless_held`, none and no file when the anchor found
// holds the whole log.
Result<std::optional<std::filesystem::path>> anchor_and_save(sqlite::Connection& conn, const std::filesystem::path& dir,
                                                            const std::string& at, const replay::OptionalPath& archive,
                                                            bool unless_held) {
  ORLITH_ASSIGN_OR_RETURN(auto ledger, LedgerLineages::read(conn, archive));
  std::optional<replay::MaterializedState> anchor = replay::snapshot_anchor(conn, dir, at, archive);
  if (unless_held && anchor) {
    ORLITH_ASSIGN_OR_RETURN(auto head, read_log_head(conn));
    if (holds_the_log(*anchor, head)) return std::nullopt;
  }
  ORLITH_ASSIGN_OR_RETURN(auto state, replay::reconstruct_from(conn, at, archive, std::move(anchor)));
  ORLITH_ASSIGN_OR_RETURN(auto saved, save_and_prune(dir, state, ledger.at(state.timestamp)));
  return saved;
}

}  // namespace

Result<std::filesystem::path> save_and_prune(const std::filesystem::path& dir, const replay::MaterializedState& state,
                                             const Provenance& provenance) {
  // The file work runs here on the calling thread; what would break it off (memory,
  // the file layer) becomes this snapshot's failure, never the caller's.
  try {
    ORLITH_ASSIGN_OR_RETURN(auto saved, save_snapshot(dir, state, provenance));
    ORLITH_TRY(cleanup_expired_snapshots(dir));
    return saved;
  } catch (const std::exception& e) {
    return std::unexpected(
        DbError::snapshot_write_failed(path_text(dir), fill(kWriteBroke, {std::to_string(state.seq_anchor), e.what()})));
  } catch (...) {
    return std::unexpected(DbError::snapshot_write_failed(
        path_text(dir), fill(kWriteBroke, {std::to_string(state.seq_anchor), "unknown failure"})));
  }
}

Result<std::filesystem::path> write_snapshot(sqlite::Connection& conn, const std::filesystem::path& dir,
                                          const std::string& at, const replay::OptionalPath& archive) {
  ORLITH_ASSIGN_OR_RETURN(auto written, anchor_and_save(conn, dir, at, archive, false));
  return std::move(*written);
}

Result<std::optional<std::filesystem::path>> write_snapshot_unless_held(sqlite::Connection& conn,
                                                                     const std::filesystem::path& dir,
                                                                     const std::string& at,
                                                                     const replay::OptionalPath& archive) {
  return anchor_and_save(conn, dir, at, archive, true);
}

void run_cadence(sqlite::Connection conn, CadenceOptions options, std::shared_ptr<const CommittedTurns> turns,
                 std::stop_token stop) {
  Cadence cadence(std::move(conn), std::move(options), std::move(turns));
  cadence.run(std::move(stop));
}

Result<CadenceTask> CadenceTask::start(const std::string& ledger_path, const sqlite::LedgerPragmas& reader,
                                       CadenceOptions options, std::shared_ptr<const CommittedTurns> turns) {
  ORLITH_ASSIGN_OR_RETURN(auto conn, sqlite::Connection::open(ledger_path, sqlite::OpenMode::ReadWriteCreate));
  sqlite::LedgerPragmas pragmas = reader;
  pragmas.query_only = true;
  ORLITH_TRY(conn.configure_ledger(pragmas));
  // The task's starting point (newest anchor, committed turns) is taken here, before
  // the thread exists: a turn the writer commits while the thread is starting must
  // count as progress, not become the baseline.
  auto cadence = std::make_unique<Cadence>(std::move(conn), std::move(options), std::move(turns));
  std::jthread thread([cadence = std::move(cadence)](std::stop_token stop) { cadence->run(std::move(stop)); });
  return CadenceTask(std::move(thread));
}

void CadenceTask::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace orlith::temporal::snapshot
