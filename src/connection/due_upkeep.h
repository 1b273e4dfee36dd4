// The planner upkeep an open had to leave because another connection held the write
// lock: the read indices and planner figures the file lacks, laid by the handle's first
// write, inside that write's transaction, which holds the lock.
#pragma once

#include "connection/actor_state.h"
#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::connection {

// Requires a write transaction open on `writer`. When `state` says the upkeep is due,
// runs it under a savepoint of its own, once: a failure is rolled back to the savepoint
// and logged at WARN (the next open tries again), and the write goes on; only a failure
// that ended the whole transaction is returned. Nothing is read when it is not due.
Result<void> lay_due_upkeep(sqlite::Connection& writer, ActorState& state);

}  // namespace orlith::connection
