// Upkeep: what a current file may lack without being out of date, laid when it is
// found missing, so files laid by an earlier build get it and every later look does
// nothing: the read indices of ddl.h, and the planner's figures for the ledger's
// indices (schema/statistics.h) on a file that has no statistics for a table or that
// counted some below them.
#pragma once

#include <chrono>
#include <cstdint>

#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::schema::upkeep {

// What keep_up did: the file lacks nothing now (it was laid, or found laid), or the
// work was left because another connection held the write lock longer than the caller
// would wait.
enum class Kept : std::uint8_t { Done, Left };

// Requires the writer connection: run by the open after the ladder, by the first write
// of a handle whose open left it, and after every analysis, which can leave a table
// without statistics or with figures counted below them (the swap of a rebuilt
// links_current lays its figures itself, inside its transaction). Reads the catalogue
// and sqlite_stat1; when something is missing, lays every missing read index, then the
// missing figures, then raises the counted ones that fall short, in one immediate
// transaction (so another process doing the same meanwhile finds them laid or lays
// them itself: the indices are "IF NOT EXISTS", the figures are looked for again under
// the lock), joining the caller's when one is open. A file that lacks nothing is only
// read. The write lock is waited for at most `wait`; not had by then, nothing is
// written and the result is Left. Any failure is `Engine`, the transaction rolled back.
Result<Kept> keep_up(sqlite::Connection& conn,
                     std::chrono::milliseconds wait = std::chrono::milliseconds(sqlite::kBusyTimeoutMs));

}  // namespace orlith::schema::upkeep
