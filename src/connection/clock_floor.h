// The clock floor an opening database reads from its stored stamps, under the open
// option that says how far ahead of the wall clock a stored stamp may lie, and the
// newest stamp another connection may have committed since. The ledger clock
// (util/clock.h) is raised to them; continuity across restarts and across the handles
// writing one file comes only from here.
#pragma once

#include <optional>

#include "connection/future_stamps.h"
#include "error/db_error.h"
#include "sqlite/connection.h"
#include "util/clock.h"

namespace orlith::connection {

// The newest stamp the database holds (recorded_at of concepts and links, forked_at of
// the lineages that have a parent), or nothing when there is none or it does not parse
// (the latter logged at WARN). Unless the policy is Allow, a floor strictly after
// wall_now + tolerance is refused with FutureRecordedAt; a failing statement is Engine.
// Runs on the connection it is given (the writer, before the actor starts).
Result<std::optional<util::clock::Instant>> recorded_at_floor(sqlite::Connection& conn, const FutureStamps& policy);
Result<std::optional<util::clock::Instant>> recorded_at_floor(sqlite::Connection& conn, const FutureStamps& policy,
                                                              util::clock::Instant wall_now);

// The newest stamp another writer can have committed: the newest recorded_at of the
// transaction log (every concept and link write logs its row) or forked_at of a
// lineage. Two index probes, cheap enough to run before every stamp that follows
// another connection's commit. None when nothing is stored or the text does not parse;
// a failing statement is Engine.
Result<std::optional<util::clock::Instant>> newest_stored_stamp(sqlite::Connection& conn);

}  // namespace orlith::connection
