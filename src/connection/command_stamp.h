// The stamp of a writing command, taken while the command holds the file's write lock.
// Several handles and processes may write one file, each with a clock of its own; a
// stamp taken before the lock could commit behind rows another writer committed
// meanwhile, its seq_id later and its recorded_at earlier. Folds at an instant and the
// snapshot anchors taken by seq_id then disagree. Taken under the lock and raised above
// the newest stored stamp, the stamps of every writer run in the log's own order.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "connection/actor_state.h"
#include "connection/due_upkeep.h"
#include "error/db_error.h"
#include "error/try.h"
#include "sqlite/connection.h"
#include "util/clock.h"

namespace orlith::connection {

// What the commands that stamp are called in a refusal to follow a far-future stamp.
inline constexpr std::string_view kStampedWrite = "write";
inline constexpr std::string_view kStampedFork = "fork";
inline constexpr std::string_view kStampedArchiveSession = "archive session";
inline constexpr std::string_view kStampedLineageArchive = "lineage archive";
inline constexpr std::string_view kStampedRehydration = "rehydration";

// Looks whether another connection committed to the file since the last look; when one
// did, forgets `state`'s caches and raises `clock` above the newest stored stamp. A
// stamp past what `state`'s future-stamp rule tolerates is refused (FutureRecordedAt
// naming `operation`, the command about to stamp) and the clock left as it was; that
// refusal, like a failing read of the stamp, is returned, and the next look counts as a
// change again.
Result<void> notice_other_writers(sqlite::Connection& writer, util::clock::Clock& clock, ActorState& state,
                                  std::string_view operation = kStampedWrite);

// The stamp of a command that takes it without holding the write lock: an archive
// session attaches the archive, which no transaction may be open for, and commits in
// steps of its own. The same look at the other writers comes first, so the command is
// refused as a stamped write is, or stamps above every stamp committed before it.
Result<std::string> stamp_outside_lock(sqlite::Connection& writer, util::clock::Clock& clock, ActorState& state,
                                       std::string_view operation);

// Runs `body(stamp)` inside a write transaction begun first on `writer`: the
// transaction holds the write lock, notice_other_writers runs (and the planner upkeep
// an open left, lay_due_upkeep), then the command's one stamp is taken, shared by every
// row the body writes. The body's own transactions join this one. A body that succeeds
// is committed (a failing commit is the result); one that fails is rolled back whole.
// `body` returns a Result; `operation` names the command in a refusal of the look.
template <class Body>
auto under_write_lock(sqlite::Connection& writer, util::clock::Clock& clock, ActorState& state, Body&& body,
                      std::string_view operation = kStampedWrite) -> decltype(body(std::string())) {
  ORLITH_ASSIGN_OR_RETURN(auto tx, sqlite::ImmediateTransaction::begin(writer));
  ORLITH_TRY(notice_other_writers(writer, clock, state, operation));
  ORLITH_TRY(lay_due_upkeep(writer, state));
  auto outcome = std::forward<Body>(body)(clock.now());
  if (!outcome) return outcome;  // the transaction rolls back on its way out
  ORLITH_TRY(tx.commit());
  return outcome;
}

}  // namespace orlith::connection
