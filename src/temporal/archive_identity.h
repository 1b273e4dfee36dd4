// Which ledger a cold archive belongs to. The archive lies beside the ledger under a
// name derived from the ledger's path, so a ledger deleted and created again at that
// path finds the old one's archive there: folded into its past, that history would be
// believed, and a session writing into it would mix two logs whose seq_ids collide.
//
// A ledger is known by its trunk's creation stamp (snapshot::LedgerLineages::ledger,
// the identity snapshots carry). The archive records it in a table of its own,
//   cold.ledger_identity := one row (id = 1, trunk_created_at)
// laid with the cold schema by the first session that writes into the archive. An
// archive laid before archives named their ledger has no such table: it is taken as
// this ledger's unless its rows say otherwise (archive_owner_refusal), and the next
// session names this ledger in it.
#pragma once

#include <string_view>

#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::temporal::archive {

// The identity table, beside COLD_SCHEMA's seven statements. Idempotent.
extern const std::string_view COLD_IDENTITY;

// On a connection with the archive attached as `cold`: nothing when the archive is
// this ledger's, ReplayCorrupt (seq 0) naming both files and what to do otherwise.
// An archive that names a ledger is this ledger's when it names this one. One that
// names none is another's when
//   - it holds a stamp earlier than this ledger's trunk while the ledger holds none
//     (a ledger migrated from before lineages got its trunk later than its first
//     rows, so for it the stamps cannot tell), or
//   - it holds a log row this ledger never wrote: a seq_id beyond the ledger's
//     sequence, or one the hot log holds with other contents (the same row in both
//     files is a move cut short between the two commits).
// Reads only; tables the archive lacks are passed over. Engine when a read fails.
Result<void> check_archive_owner(sqlite::Connection& conn);

// check_archive_owner, then check_archive_whole (archive_trust.h), then whether the
// attached archive holds `table`: false for a file without it (attaching creates an
// empty file, and a first session cut short leaves a journal whose rollback empties it
// again), which reads as an empty archive. Without a log it passes the second check
// only where the ledger never moved a log row out.
Result<bool> readable_archive(sqlite::Connection& conn, std::string_view table);

// The first step of every session that writes into the archive, inside its
// transaction: check_archive_owner, check_archive_whole and check_archive_laid, so
// that no session lays a new archive in place of one that should hold moved rows or
// concepts; then lay_cold_schema and COLD_IDENTITY, and name this ledger in an archive
// that names none.
Result<void> claim_archive(sqlite::Connection& conn);

}  // namespace orlith::temporal::archive
