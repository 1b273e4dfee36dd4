// How the snapshot cadence sees the writer's progress: one count that only grows. Its
// one implementation is the write actor's shared record (connection::TurnCounters);
// the interface keeps the cadence from depending on the actor.
#pragma once

#include <cstdint>

namespace orlith::temporal::snapshot {

class CommittedTurns {
 public:
  virtual ~CommittedTurns() = default;
  // Write-actor turns that ended in success since the handle opened. Never fails; a
  // lock-free read, cheap enough for every idle tick.
  virtual std::uint64_t committed_turns() const = 0;
};

}  // namespace orlith::temporal::snapshot
