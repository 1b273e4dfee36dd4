// The cold archive database: the second file beside the ledger that archiving moves
// history into. Owns its schema, the upgrade of files written before lineages, the
// test whether the file is present, the one way a connection attaches it, and what the
// attachment is (its file, its tables).
//
// The attachment is state of the connection that no lock guards: it lives for one
// operation only, always under the schema name `cold`:
//   detach_stale_cold  ->  attach_cold  ->  (the operation)  ->  detach_cold
// and detach_cold runs on every path after a successful attach.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::temporal::archive {

// The seven statements every archive and lineage-archive session runs first, in this
// order, inside its transaction; each is idempotent. The cold tables have no triggers,
// no foreign keys and no links_current. Unlike the hot `links`, `cold.links` is keyed
// by recorded_at too, so it keeps every archived version of an interval.
extern const std::array<std::string_view, 7> COLD_SCHEMA;

// Whether a row the archive keeps belongs to a lineage that lives now: {0} is the row's
// lineage (an expression), {1} its stamp. The archive also keeps the rows of archived
// lineages, and of an earlier lineage of a name that was forked again; neither belongs
// to any view. The ledger clock only moves forward, so a forked lineage's own rows are
// stamped at or after its creation, and every earlier row under its name is an earlier
// lineage's. A root lineage is never archived and has no earlier one. One index probe
// of the ledger's `branches` per row; qualify {0} and {1}, since the probe's own table
// has a branch_id too.
inline constexpr std::string_view LIVE_LINEAGE_ROW =
    "EXISTS (SELECT 1 FROM main.branches live WHERE live.branch_id = {0} "
    "AND (live.parent_id IS NULL OR {1} >= live.created_at))";

// True when `path`'s metadata can be read (links followed) and its size is not zero:
// attaching creates an empty file, and an empty file holds no archive. Never fails.
bool archive_present(const std::filesystem::path& path);

// "DETACH DATABASE cold" with its result discarded: clears an attachment that an
// earlier failed detach left on this connection, so the next attach does not fail.
void detach_stale_cold(sqlite::Connection& conn);

// detach_stale_cold, then "ATTACH DATABASE ?1 AS cold" with the path as text (bytes
// that are not UTF-8 become U+FFFD). A missing file is created. Failure is Engine, and
// then nothing is attached and nothing must be detached.
Result<void> attach_cold(sqlite::Connection& conn, const std::filesystem::path& path);

// "DETACH DATABASE cold". A failure is only logged at WARN as "<operation>: failed to
// DETACH cold database: <engine text>"; the operation's own result stands.
// `target` is the log target of the operation that attached (reconstruction logs as
// its own module).
void detach_cold(sqlite::Connection& conn, std::string_view operation,
                 std::string_view target = "orlith::temporal::archive");

// The path of the file attached as `cold`, as SQLite opened it; empty when none is
// attached or the question fails. Never fails.
std::string attached_archive_file(sqlite::Connection& conn);

// Whether the attached archive has a table named `table`. Engine when the read fails.
Result<bool> cold_has_table(sqlite::Connection& conn, std::string_view table);

// Whether the attached cold table `table` (an engine name) has a column "branch_id".
// Engine when the PRAGMA or a row fetch fails.
Result<bool> cold_has_branch(sqlite::Connection& conn, std::string_view table);

// Inside the caller's transaction: gives `links`, `concepts` and `transaction_log` of
// a pre-lineage cold file a branch_id column ('main' for every old row), rekeys
// `cold.links` by lineage when its key lacks branch_id, and lays the cold fold index.
// Idempotent; failures are Engine.
Result<void> upgrade_cold_lineage(sqlite::Connection& conn);

// Runs COLD_SCHEMA and then upgrade_cold_lineage; the first step of every session
// that writes into the archive.
Result<void> lay_cold_schema(sqlite::Connection& conn);

}  // namespace orlith::temporal::archive
