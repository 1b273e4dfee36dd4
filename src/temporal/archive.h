// Archive sessions: move history that current reads no longer need (superseded
// versions, expired intervals, retired unreferenced concepts) out of the ledger into
// the cold archive, in one transaction per session, and record the hot log's new
// horizon there. Also the steps that lineage archiving and rehydration share with a
// session: the marker table, the guarded delete and the links_current key repair.
//
// Everything here runs on the writer connection as the body of one write-actor
// command. The caller passes the stamp it took from the ledger clock for the command;
// after a success the caller raises the archive epoch (TurnCounters::raise_epoch) and
// forgets its cached prepared statements. Nothing here touches the epoch.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/db_error.h"
#include "sqlite/connection.h"
#include "sqlite/value.h"
#include "temporal/archive_cold.h"

namespace orlith::temporal::archive {

// The most sessions one windowed archiving may plan.
inline constexpr std::uint64_t MAX_ARCHIVE_SESSIONS = 4096;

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

// A named statement parameter (":cutoff", ":branch").
struct NamedParam {
  std::string_view name;
  sqlite::Value value;
};

// Prepares `sql`, binds the named parameters, runs it and returns the number of rows
// it changed (trigger writes not counted). Failures are Engine.
Result<std::uint64_t> execute_named(sqlite::Connection& conn, std::string_view sql,
                                    std::span<const NamedParam> params = {});

// One archive session by cutoff: attaches the archive at `archive_path` (created when
// missing), runs archive_session, and detaches whatever the outcome (a failed detach is
// only logged). `cutoff` and `stamp` are canonical timestamps. Attach failure: Engine.
Result<ArchiveReport> archive(sqlite::Connection& conn, std::string_view cutoff, std::string_view stamp,
                              const std::filesystem::path& archive_path);

// The session on a connection with the archive attached as `cold`: the rows that the
// predicates name move (move_to_cold), then one row (stamp, cutoff, horizon) is
// appended to cold.archive_horizon in a transaction of its own; a failure of that last
// step is only logged, the rows having moved. A concept (or any row) whose key the
// archive already holds as another row is not copied and stays hot. Failures are
// move_to_cold's.
Result<ArchiveReport> archive_session(sqlite::Connection& conn, std::string_view cutoff, std::string_view stamp);

// Runs one physical delete and returns the number of rows it removed. A failure is
// classified with the Delete context naming `table`, so a delete-guard refusal (the
// marker missing) becomes ArchiveViolation{table}.
Result<std::uint64_t> delete_guarded(sqlite::Connection& conn, std::string_view table, std::string_view sql,
                                     std::span<const NamedParam> params);

// Rebuilds the temporary table `archived_keys` with the distinct keys (source_id,
// target_id, edge_type, valid_from, branch_id) of the `links` rows matching
// `predicate`, dropping a leftover first. Failures are Engine.
Result<void> collect_archived_keys(sqlite::Connection& conn, std::string_view predicate,
                                   std::span<const NamedParam> params);

// Re-projects links_current for the keys in `archived_keys`, then drops the table.
// After a failed repair the table is left in place. Failures are Engine.
Result<void> repair_archived_keys(sqlite::Connection& conn);

// The marker table that disarms the delete guards and the concept log-insert trigger
// for the length of the caller's transaction; dropped again before the commit.
Result<void> create_marker(sqlite::Connection& conn);
Result<void> drop_marker(sqlite::Connection& conn);

// MIN(seq_id) of the hot transaction log; none when it is empty.
Result<std::optional<std::int64_t>> hot_log_horizon(sqlite::Connection& conn);

// The deletes of the rows that hang off concepts (annotations, then every embedding
// table in catalogue order), for the concepts matching `condition` (a condition over
// `concepts`, with its named parameters). Run before the concepts themselves go.
Result<void> delete_concept_dependents(sqlite::Connection& conn, std::string_view condition,
                                       std::span<const NamedParam> params);

// How a windowed archiving cuts the span from `oldest` (the oldest hot stamp before
// the cutoff, if any) to `cutoff` into sessions: the ordered session cutoffs, the last
// one `cutoff` itself. No `oldest`, or a cutoff not after it, gives the single cutoff.
// A zero window, or a span needing more than MAX_ARCHIVE_SESSIONS windows, is
// ArchiveWindow; an unparsable instant is InvalidTimestamp.
Result<std::vector<std::string>> window_cutoffs(std::string_view cutoff, std::chrono::nanoseconds window,
                                                const std::optional<std::string>& oldest);

}  // namespace orlith::temporal::archive
