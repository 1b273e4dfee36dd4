// The writer connection's set-up for throughput, on top of the ledger PRAGMAs every
// connection gets: the page cache and the checkpoint cadence the engine picks when the
// open options leave them to it, and statement journals kept in memory. None of it
// changes a byte the file stores; it changes how often pages travel to and from disk.
#pragma once

#include <cstdint>
#include <optional>

#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::connection {

// The writer's page cache when the open options name none: 256 MiB, as a cap (SQLite
// takes pages as it needs them). With SQLite's 2 MiB a batch outgrows the cache after a
// few hundred edges, and every later page is written out and read back mid-transaction.
inline constexpr std::int64_t kWriterCacheKiB = 262'144;

// The writer's automatic checkpoint when the open options leave it to the engine:
// every 16384 WAL pages (64 MiB). SQLite's 1000 pages make every batch of a thousand
// edges, which dirties several thousand pages, copy them all into the file and sync it
// before the next batch; a single edge write paid a checkpoint every sixty writes.
inline constexpr std::uint32_t kWriterCheckpointPages = 16'384;

// The cache size to give the writer: the option's, else -kWriterCacheKiB.
std::int64_t writer_cache_size(std::optional<std::int32_t> option);

// Run on the writer once the migration ladder is done, before the actor takes it.
// Statement journals stay in memory: inside a batch every insert fires triggers that may
// refuse it, so SQLite journals each page the statement touches, and past 64 KiB it
// spills that journal to a temporary file, one write call per page. The ladder runs
// before this on purpose: its index builds sort whole tables and may need those files.
Result<void> tune_writer_for_actor(sqlite::Connection& writer);

}  // namespace orlith::connection
