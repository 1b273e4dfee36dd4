// Snapshot writing while a ledger is open: the cadence task that anchors the log each
// time it has grown by a set number of entries, and `write_snapshot`, the one operation
// through which every snapshot is written (the cadence's anchors, the re-anchoring
// snapshot after an upgrade at open, the final snapshot at close). A snapshot only
// shortens later reconstructions, so the cadence logs its failures and goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "error/db_error.h"
#include "sqlite/connection.h"
#include "temporal/committed_turns.h"
#include "temporal/reconstruct.h"
#include "temporal/snapshot_provenance.h"
#include "temporal/state.h"

namespace orlith::temporal::snapshot {

inline constexpr std::uint64_t kDefaultEveryEntries = 10'000;
inline constexpr std::chrono::nanoseconds kDefaultPoll = std::chrono::seconds(5);

struct CadenceOptions {
  std::filesystem::path snapshots_dir;
  std::filesystem::path archive_path;  // need not exist; read only by a fold that needs it
  std::uint64_t every_entries = kDefaultEveryEntries;  // log entries between anchors; above 0
  std::chrono::nanoseconds poll = kDefaultPoll;        // pause between two looks; above 0
};

// Saves `state` with its `provenance` into `dir`, then applies retention; returns the
// saved path. A failed clean-up is the result although the file was written. A save
// broken off by an exception is SnapshotWriteFailed naming the directory.
Result<std::filesystem::path> save_and_prune(const std::filesystem::path& dir, const replay::MaterializedState& state,
                                             const Provenance& provenance);

// Reconstructs the state at the canonical instant `at` (from the newest usable
// snapshot in `dir`, the log after it, and the archive when the hot log cannot answer)
// and saves it with save_and_prune. `archive` is the ledger's archive path, whatever
// lies there (reconstruct.h). The file is named by the state's anchor, so with no log entry since the
// newest anchor it replaces that anchor's file with one taken at `at`. The ledger's
// lineages are read before the fold: a lineage archived in between then outdates the
// new file, where reading them after would let it vouch for a lineage it still holds.
Result<std::filesystem::path> write_snapshot(sqlite::Connection& conn, const std::filesystem::path& dir,
                                          const std::string& at, const replay::OptionalPath& archive);

// The final snapshot at close: write_snapshot's, unless the anchor that a reconstruction at
// `at` would start from already holds the whole log (its anchor is the head's seq_id or
// later and its instant the newest recorded_at or later), when nothing is written and
// none is returned: a session that wrote nothing costs no snapshot. The anchor is read
// once, and folded from when the snapshot is written.
Result<std::optional<std::filesystem::path>> write_snapshot_unless_held(sqlite::Connection& conn,
                                                                     const std::filesystem::path& dir,
                                                                     const std::string& at,
                                                                     const replay::OptionalPath& archive);

// The body of the cadence task, on the calling thread, until `stop` is requested.
// `conn` is the task's own query-only connection. Every `poll` it looks at `turns`;
// only when the writer committed turns since the last look does it read the log head,
// and when the head lies `every_entries` past the newest anchor it writes an anchor at
// the head's instant and checks the newest chain link. Never fails: every problem is
// a log event. A stop arriving during a tick takes effect once the tick has finished.
void run_cadence(sqlite::Connection conn, CadenceOptions options, std::shared_ptr<const CommittedTurns> turns,
                 std::stop_token stop);

// The cadence on a thread of its own. Destroying the task stops and joins it.
class CadenceTask {
 public:
  // Opens the task's connection to `ledger_path` set up like the handle's reader (the
  // ledger's PRAGMAs with `reader`'s cache size, query only whatever `reader` says)
  // and starts the cadence on a new thread, its starting turn count read before the
  // thread exists. Engine when the connection fails.
  static Result<CadenceTask> start(const std::string& ledger_path, const sqlite::LedgerPragmas& reader,
                                   CadenceOptions options, std::shared_ptr<const CommittedTurns> turns);

  CadenceTask(CadenceTask&&) noexcept = default;
  CadenceTask& operator=(CadenceTask&&) noexcept = default;

  // Asks the task to stop and waits for it to end; a tick under way is finished first.
  // Does nothing once stopped.
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  explicit CadenceTask(std::jthread thread) : thread_(std::move(thread)) {}

  std::jthread thread_;
};

}  // namespace orlith::temporal::snapshot
