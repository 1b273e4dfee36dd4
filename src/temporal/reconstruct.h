// Reconstruction: the whole believed state at a transaction-time instant, or the state
// one lineage saw then. It starts from the newest usable snapshot, folds the hot log
// after it, and attaches the cold archive only when the hot log no longer holds what
// the instant needs. Also the hot-log reach that past-instant reads ask before they run.
//
// Snapshots are a cache here: a missing, foreign, outdated or damaged file makes a
// reconstruction slower (an older anchor, or none), never different, never failed. So
// does an anchor that misses a row the instant admits, which a log whose stamps run
// against its seq_id order can hold: the fold then starts from the start of the log.
//
// The whole ledger is its living lineages. Rows the cold archive keeps for a lineage
// that was archived, or for an earlier lineage of a name forked again, belong to no
// view: every cold fold reads only rows of a lineage that lives now, recorded at or
// after that lineage's creation (roots: all of them).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "branch/branch.h"
#include "error/db_error.h"
#include "sqlite/connection.h"
#include "temporal/archive_cold.h"
#include "temporal/snapshot_provenance.h"
#include "temporal/state.h"

namespace orlith::temporal::replay {

// The log target of reconstruction and of the snapshot scans that serve it.
inline constexpr std::string_view kLogTarget = "orlith::temporal::replay";

// What the hot log alone can say about an instant.
enum class HotLogReach {
  Hot,    // it answers the instant by itself
  Empty,  // nothing was recorded at or before the instant
  Cold,   // rows the instant needs were archived out; the cold archive must be read
};

// Which end of the hot log `hot_stamp` reads.
enum class StampEnd { Oldest, Newest };

using OptionalPath = std::optional<std::filesystem::path>;

// Every instant below is a canonical timestamp text; callers normalise before they
// call, and comparisons are byte-wise on the texts.

// The state at `ts`, every lineage together. Without `snapshots_dir` no snapshot is
// consulted; without `archive_path` an instant that needs the archive is ReplayCorrupt,
// and so is one whose archive belongs to another ledger (archive_identity.h), one that
// does not hold the log rows this ledger moved out, and a path that holds no archive
// database file (missing, empty, a directory, a FIFO, the ledger file itself), named
// for what it is (archive_trust.h, archive_site.h). An archive file without a log (no
// session laid it, or the first was cut short) reads as an empty archive where this
// ledger never moved a log row out.
Result<MaterializedState> reconstruct(sqlite::Connection& conn, const std::string& ts, const OptionalPath& archive_path,
                                      const OptionalPath& snapshots_dir);

// The state at `ts` from `anchor` (consumed: it becomes the result, or is dropped when
// nothing was recorded by `ts`). The chain-link check calls this with its own anchor.
Result<MaterializedState> reconstruct_from(sqlite::Connection& conn, const std::string& ts,
                                           const OptionalPath& archive_path, std::optional<MaterializedState> anchor);

// The state at `ts` as lineage `branch` saw it: its members' concepts within their
// cutoffs, and each edge interval from the nearest member stating it. On a ledger of
// one lineage this is `reconstruct`, snapshots included; otherwise no snapshot is read.
// UnknownBranch for an unregistered name, before any fold.
Result<MaterializedState> reconstruct_on(sqlite::Connection& conn, const std::string& ts,
                                         const branch::BranchId& branch, const OptionalPath& archive_path,
                                         const OptionalPath& snapshots_dir);

// The reach of `ts`. With an archive file present, the hot log is trusted only at or
// after its newest stamp (never Empty); otherwise `hot_log_reach_within`.
Result<HotLogReach> hot_log_reach(sqlite::Connection& conn, const std::string& ts, const OptionalPath& archive_path);

// The reach of `ts` judged from the hot log and its integrity marker alone.
Result<HotLogReach> hot_log_reach_within(sqlite::Connection& conn, const std::string& ts);

// True for Hot and Empty, false for Cold. Never looks at the archive file: the reads
// that ask it refuse a false answer with RecordedInstantUnreachable.
Result<bool> hot_log_answers_for(sqlite::Connection& conn, const std::string& ts);

// Whether the newest recorded_at of the hot log lies at or before `ts` (false when the
// log is empty).
Result<bool> newest_stamp_covers(sqlite::Connection& conn, const std::string& ts);

// The oldest or newest recorded_at of the hot log; none when it is empty or the value
// is not text. Engine when the statement fails.
Result<std::optional<std::string>> hot_stamp(sqlite::Connection& conn, StampEnd end);

// A sentence on the hot log's horizon for error messages. Never fails.
std::string archive_hint(sqlite::Connection& conn);

// The `legacy` flag of the cold fold statements for the attached archive: false when
// cold.transaction_log has a branch_id column; true otherwise, also when the question
// itself fails (the cold log is then read as the trunk's). Never fails.
bool cold_lineage(sqlite::Connection& conn);

using archive::detach_stale_cold;

// The newest snapshot in `dir` that may anchor a fold of `ledger` and whose instant is
// at or before `ts` (snapshot::load_anchor_for: a later one is passed over on its
// provenance, unread); none when the directory cannot be listed or no file qualifies.
// Unreadable, foreign and unproven snapshot files are skipped with a WARN, outdated
// ones with a DEBUG line; other files are ignored. Never fails.
std::optional<MaterializedState> newest_usable_snapshot(const std::filesystem::path& dir, const std::string& ts,
                                                        const snapshot::LedgerLineages& ledger);

// The anchor for `ts`: `newest_usable_snapshot` for the ledger on `conn` with its
// archive at `archive_path` (its size counts towards the ledger's snapshot bound), with
// a scan that breaks off (the lineages unreadable, an exception out of the file layer)
// logged at WARN and answered with none.
std::optional<MaterializedState> snapshot_anchor(sqlite::Connection& conn, const std::filesystem::path& dir,
                                                 const std::string& ts, const OptionalPath& archive_path);

}  // namespace orlith::temporal::replay
