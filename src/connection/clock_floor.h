// The clock floor an opening database reads from its stored stamps, under the open
// option that says how far ahead of the wall clock a stored stamp may lie, and the
// newest stamp another connection may have committed since. The ledger clock
// (util/clock.h) is raised to them; continuity across restarts and across the handles
// writing one file comes only from here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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
struct StoredStamp {
  util::clock::Instant at;
  std::string text;  // as stored
};
Result<std::optional<StoredStamp>> newest_stored_stamp(sqlite::Connection& conn);

// The open's rule for a stored stamp, also for a running handle about to raise its clock
// to one another writer stored: unless the policy is Allow, a stamp strictly after
// wall_now + tolerance is FutureRecordedAt (`stamp` as stored, the limit, and
// `operation`, what following it would stamp: error::kOpening at open); else nothing.
Result<void> refuse_future_stamp(util::clock::Instant stamp, std::string_view stored, const FutureStamps& policy,
                                 util::clock::Instant wall_now, std::string_view operation);

}  // namespace orlith::connection
