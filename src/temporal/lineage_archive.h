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

// The reasons a lineage is refused. The third and fourth are templates of the concept
// concerned.
inline constexpr std::string_view NOT_ARCHIVABLE_TRUNK =
    "it is the trunk: every lineage's parent chain ends there and every default branch_id names it, so there is "
    "no ledger left after it goes";
inline constexpr std::string_view NOT_ARCHIVABLE_DESCENDANTS =
    "it has descendants, which read through it: archiving it would delete rows they still believe. Archive the "
    "descendants first";
inline constexpr std::string_view NOT_ARCHIVABLE_DEPENDED_ON =
    "concept {} was minted here and a hot edge on another lineage names it. A lineage other lineages still depend "
    "on is not abandoned; retire those edges first";
// A fourth, of a concept the archive cannot take: its identifier is held there by an
// earlier concept archived under it.
inline constexpr std::string_view NOT_ARCHIVABLE_IDENTIFIER_TAKEN =
    "concept {} was minted here under an identifier the archive already holds for an earlier concept, so the "
    "archive cannot take it; rehydrate or rename that concept first";

// BranchNotArchivable for `branch`; a borrowed reason is copied in, an owned one moved.
DbError not_archivable(std::string_view branch, std::string reason);

// Whether `sql`, run with ":branch" = `branch`, yields a row. Engine on failure.
Result<bool> any_row(sqlite::Connection& conn, std::string_view sql, std::string_view branch);

// Archives lineage `branch` into the archive at `archive_path` (attached for the call
// and detached after it, a failed detach only logged), by one move (archive_move.h)
// whose delete also takes the lineage record. Refused, moving nothing, with
// BranchNotArchivable for "main", a lineage with children, one whose concept a hot
// edge of another lineage names, or one with a concept the archive cannot take (its
// identifier already held there by another concept), and UnknownBranch for a name not
// registered; ReplayCorrupt for an archive of another ledger, and for an archive path
// that archive() refuses (archive.h). The report's horizon is the hot log's after the
// move; cold.archive_horizon gets no row.
Result<ArchiveReport> archive_branch(sqlite::Connection& conn, std::string_view branch, std::string_view stamp,
                                     const std::filesystem::path& archive_path);

}  // namespace orlith::temporal::archive
