// How rows move out of the ledger into the cold archive: the one protocol that archive
// sessions and lineage archiving share, written once because its order is what makes
// it safe.
//
// SQLite does not commit one transaction across the ledger (write-ahead log) and the
// attached archive (rollback journal) atomically: the ledger commits first, so a crash
// or an I/O error at the archive's commit would lose the moved rows from both files. A
// move is therefore two transactions, each committing in one file only:
//   1. copy:   the archive is claimed for this ledger (archive_identity.h: another
//              ledger's is refused before anything is written), then the rows go
//              into it (INSERT OR IGNORE); the ledger is only read.
//   2. delete: the ledger gives up only the rows the archive now holds identically,
//              every column equal; a row the archive holds differently stays.
// A crash or a failure anywhere leaves every row in the ledger, in the archive or in
// both, never in neither; and the next move finishes the work, its copies finding the
// rows already there and its deletes taking them.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "error/db_error.h"
#include "sqlite/connection.h"
#include "temporal/archive.h"
#include "temporal/archive_steps.h"

namespace orlith::temporal::archive {

struct Move {
  // Conditions naming the rows that move, each over its table, with `params` bound by
  // name. `concepts_to_copy` is read while the moving links are still in the ledger,
  // `concepts` once they are gone; both must name the same concepts.
  std::string_view links;
  std::string_view concepts_to_copy;
  std::string_view concepts;
  std::string_view log;
  std::span<const NamedParam> params;
  // Run first in each transaction (the copy's after the archive's schema is laid); a
  // refusal ends the move there. Empty: nothing to refuse.
  std::function<Result<void>(sqlite::Connection&)> refuse;
  // A lineage archive's own record: copied last by the copy, deleted last by the
  // delete. Empty: no record.
  std::function<Result<void>(sqlite::Connection&)> copy_record;
  std::function<Result<void>(sqlite::Connection&)> delete_record;
};

// `condition` over `concepts` narrowed to the concepts whose very row the attached
// archive holds (every column equal): the only ones the ledger may give up.
std::string held_concepts(std::string_view condition);
// The test of that for the concept row of the enclosing `concepts`, alone.
extern const std::string_view CONCEPT_HELD;

// Runs both transactions on `conn` with the archive attached as `cold`. The report's
// links and log counts are what the copy added to the archive, its concepts count what
// the delete took from the ledger, its horizon the hot log's after the delete. A failed
// copy changes nothing; a failed delete leaves the copies in the archive and the
// ledger as it was. Another ledger's archive and one short of the log rows this ledger
// moved out are ReplayCorrupt (claim_archive), plain statements fail as Engine,
// guarded deletes as classified.
Result<ArchiveReport> move_to_cold(sqlite::Connection& conn, const Move& move);

}  // namespace orlith::temporal::archive
