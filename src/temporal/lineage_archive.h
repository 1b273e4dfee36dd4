// Lineage archiving: a lineage nothing hot depends on leaves the ledger whole, in one
// transaction: its links, concepts (with their annotations and embeddings) and log
// rows go to the cold archive, its record to cold.branches, and no hot trace remains.
//
// Runs on the writer connection as the body of one write-actor command; the caller
// passes the stamp it took from the ledger clock. After a success the caller raises the
// archive epoch and forgets its cached lineage list and prepared statements.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error/db_error.h"
#include "sqlite/connection.h"
#include "temporal/archive.h"

namespace orlith::temporal::archive {

// The three reasons a lineage is refused. The third is a template of the concept that
// another lineage's hot edge names.
inline constexpr std::string_view NOT_ARCHIVABLE_TRUNK =
    "it is the trunk: every lineage's parent chain ends there and every default branch_id names it, so there is "
    "no ledger left after it goes";
inline constexpr std::string_view NOT_ARCHIVABLE_DESCENDANTS =
    "it has descendants, which read through it: archiving it would delete rows they still believe. Archive the "
    "descendants first";
inline constexpr std::string_view NOT_ARCHIVABLE_DEPENDED_ON =
    "concept {} was minted here and a hot edge on another lineage names it. A lineage other lineages still depend "
    "on is not abandoned; retire those edges first";

// BranchNotArchivable for `branch`; a borrowed reason is copied in, an owned one moved.
DbError not_archivable(std::string_view branch, std::string reason);

// Whether `sql`, run with ":branch" = `branch`, yields a row. Engine on failure.
Result<bool> any_row(sqlite::Connection& conn, std::string_view sql, std::string_view branch);

// Archives lineage `branch` into the archive at `archive_path` (attached for the call
// and detached after it, a failed detach only logged). Refused, moving nothing, with
// BranchNotArchivable for "main", a lineage with children or one whose concept a hot
// edge of another lineage names, and UnknownBranch for a name not registered. The
// report's horizon is the hot log's after the move; cold.archive_horizon gets no row.
// A lineage one of whose concepts the archive cannot take (its identifier is already
// there) fails on the foreign key of its record and changes nothing.
Result<ArchiveReport> archive_branch(sqlite::Connection& conn, std::string_view branch, std::string_view stamp,
                                     const std::filesystem::path& archive_path);

}  // namespace orlith::temporal::archive
