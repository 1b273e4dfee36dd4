// Atomic edge batches: every row tested against the other rows and against the stored
// intervals, then all inserted in one immediate transaction under one stamp, or none.
// The same body writes each chunk of the chunked edge import, where a chunk is atomic
// and the import as a whole is not.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connection/actor_state.h"
#include "error/db_error.h"
#include "graph/edge.h"
#include "sqlite/connection.h"

namespace orlith::connection {

// The predicted hold of an atomic batch, in nanoseconds that may exceed a signed count.
using HoldEstimate = std::chrono::duration<std::uint64_t, std::nano>;

// A batch predicted to hold the actor longer than this is logged before it is sent.
inline constexpr std::chrono::nanoseconds kBulkAtomicWarnHold = std::chrono::milliseconds(250);

// 0 for no rows, else rows x (floor(log2 rows) x 7240 + 7400) ns, saturating.
HoldEstimate estimated_bulk_hold(std::uint64_t rows);
// Reads only the length of the batch.
HoldEstimate estimated_bulk_hold(std::span<const graph::edge::EdgeAssertion> edges);

// The request's first step, before validation: one WARN event (target
// "orlith::connection", fields rows and estimated_hold_ms) when the estimate is longer
// than kBulkAtomicWarnHold; nothing otherwise.
void warn_if_long_hold(std::span<const graph::edge::EdgeAssertion> edges);

// The in-batch overlap rule: OverlappingInterval with within_batch true for the first
// row, in (key, lineage, valid_from, batch position) order, that starts inside an
// earlier row of its key and lineage, or at the start of one: two rows of one start
// always collide, the later in the batch naming the earlier, since under the batch's one
// stamp they would be the same row of `links`. Otherwise two open rows are left to the
// single-open trigger, rows of different lineages never collide, and an empty or
// reversed row collides with nothing.
Result<void> reject_overlaps_within(std::span<const graph::edge::EdgeAssertion> edges);

// The lineages the batch writes to ("main" for a row naming none), each once, in order
// of first appearance; "main" alone for an empty batch.
std::vector<std::string> distinct_branches(std::span<const graph::edge::EdgeAssertion> edges);

// Writes the normalised `edges` with `stamp` as every row's recorded_at, all or none;
// returns their number. Refusals: OverlappingInterval (within the batch, then against
// stored rows), UnknownBranch, the classified insert failure of the first refused row
// (SingleOpenViolation, NotFound, Engine), Engine for the transaction itself. Builds its
// own guards and insert inside the transaction: the actor's cached ones are neither used
// nor replaced; only the lineage list is loaded when absent. An empty batch returns 0
// without touching the database.
Result<std::size_t> write_edges_atomic(ActorState& state, sqlite::Connection& conn,
                                       std::span<const graph::edge::EdgeAssertion> edges, std::string_view stamp);

}  // namespace orlith::connection
