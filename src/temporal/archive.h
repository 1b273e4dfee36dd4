// Archive sessions by cutoff: move history that current reads no longer need
// (superseded versions, expired intervals, retired unreferenced concepts) out of the
// ledger into the cold archive, in one transaction per session, and record the hot
// log's new horizon there. The steps a session shares with lineage archiving and
// rehydration are archive_steps.h's; how a span is cut into sessions, the handle's
// windowed archiving (connection/archive_requests.h).
//
// Everything here runs on the writer connection as the body of one write-actor
// command. The caller passes the stamp it took from the ledger clock for the command;
// after a success the caller raises the archive epoch (TurnCounters::raise_epoch) and
// forgets its cached prepared statements. Nothing here touches the epoch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/db_error.h"
#include "sqlite/connection.h"
#include "temporal/archive_cold.h"

namespace orlith::temporal::archive {

// A `links` row moves: recorded before :cutoff, and either superseded by a newer
// version with no fork point in [its recorded_at, the newer one's), or closed by
// :cutoff with no twin interval on another lineage and no fork point while an older
// version of it was the newest.
extern const std::string_view LINKS_ARCHIVABLE;
// A `transaction_log` row moves: recorded before :cutoff with a later row of the same
// entity and lineage and no fork point in between. The newest row of each stays hot.
extern const std::string_view LOG_ARCHIVABLE;
// A `concepts` row moves: retired, recorded and ended strictly before :cutoff, and
// named by no hot `links` row of any lineage. Evaluated after the links delete.
extern const std::string CONCEPTS_ARCHIVABLE;
// The same concepts, named while the links that move are still hot: only the links
// that stay (not LINKS_ARCHIVABLE) count. What the copy into the archive reads.
extern const std::string CONCEPTS_ARCHIVABLE_BEFORE_LINKS_MOVE;

// The copies into the archive and the hot deletes, each with a condition over its
// table in place of "{}". The copies are INSERT OR IGNORE, so they count only new
// rows; the deletes take only rows the archive holds (archive_move.h).
extern const std::string_view COPY_LINKS;
extern const std::string_view COPY_CONCEPTS;
extern const std::string_view COPY_LOG;
extern const std::string_view DELETE_LINKS;
extern const std::string_view DELETE_CONCEPTS;
extern const std::string_view DELETE_LOG;

// What one session moved. The links and log counts are what the cold archive gained
// (rows it already held are not counted); the concepts count is what the hot table lost.
struct ArchiveReport {
  std::uint64_t links_archived = 0;
  std::uint64_t concepts_archived = 0;
  std::uint64_t log_entries_archived = 0;
  // MIN(seq_id) of the hot log after the session; none when the hot log is empty.
  // History below it lives only in the cold archive.
  std::optional<std::int64_t> horizon;

  bool operator==(const ArchiveReport&) const = default;
};

// One archive session by cutoff: admits the archive path (admit_archive), attaches the
// archive at it (created when missing), runs archive_session, and detaches whatever
// the outcome (a failed detach is only logged). `cutoff` and `stamp` are canonical
// timestamps. Attach failure: Engine. ReplayCorrupt, with nothing read from the path or
// written anywhere, for an archive of another ledger, for a path that holds no archive
// database file (or one without a log) while this ledger moved log rows or concepts
// out, or that no archive can be laid at (a directory, a FIFO, the ledger file itself),
// and for an archive that does not hold the log rows this ledger moved out
// (archive_trust.h).
Result<ArchiveReport> archive(sqlite::Connection& conn, std::string_view cutoff, std::string_view stamp,
                              const std::filesystem::path& archive_path);

// The session on a connection with the archive attached as `cold`: the rows that the
// predicates name move (move_to_cold), then one row (stamp, cutoff, horizon) is
// appended to cold.archive_horizon in a transaction of its own; a failure of that last
// step is only logged, the rows having moved. A concept (or any row) whose key the
// archive already holds as another row is not copied and stays hot. Failures are
// move_to_cold's.
Result<ArchiveReport> archive_session(sqlite::Connection& conn, std::string_view cutoff, std::string_view stamp);

}  // namespace orlith::temporal::archive
