// The writer connection's set-up for throughput, on top of the ledger PRAGMAs every
// connection gets: statement journals kept in memory (the checkpoint the engine runs
// when the open options leave it to it is checkpointer.h's). None of it changes a byte
// the file stores; it changes how often pages travel to and from disk.
//
// The page cache stays SQLite's unless the options name one. A larger one barely helps
// batches (every page a batch dirties goes to the WAL at its commit whatever the cache
// holds) and slows single writes: when a page split has moved a page through the
// lock-byte page number, the commit scans the cache's whole hash table, which grows with
// the cache.
#pragma once

#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::connection {

// Run on the writer once the migration ladder is done, before the actor takes it.
// Statement journals stay in memory: inside a batch every insert fires triggers that may
// refuse it, so SQLite journals each page the statement touches, and past 64 KiB it
// spills that journal to a temporary file, one write call per page. The ladder runs
// before this on purpose: its index builds sort whole tables and may need those files.
Result<void> tune_writer_for_actor(sqlite::Connection& writer);

}  // namespace orlith::connection
