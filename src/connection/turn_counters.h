// The two counters of the write actor's shared record that other tasks read: the
// committed-turn count (the snapshot cadence's sign of progress) and the archive epoch
// (which a chunked shadow rebuild compares, because an archive session's deletes are
// invisible to a catch-up keyed on recorded_at). Only the actor writes them.
#pragma once

#include <atomic>
#include <cstdint>

#include "temporal/committed_turns.h"

namespace orlith::connection {

// The cadence holds this record as its temporal::snapshot::CommittedTurns.
class TurnCounters : public temporal::snapshot::CommittedTurns {
 public:
  // Turns of any command kind that ended in success since the handle opened; only grows.
  // A plain relaxed read: the cadence only needs to see that it moved.
  std::uint64_t committed_turns() const override { return committed_turns_.load(std::memory_order_relaxed); }
  // The actor calls this once per successful turn, after recording the turn's metrics
  // and before answering.
  void count_committed_turn() { committed_turns_.fetch_add(1, std::memory_order_relaxed); }

  // Successful archive sessions, lineage archivings and rehydrations (also one that
  // had nothing to do) since the handle opened.
  std::uint64_t epoch() const { return epoch_.load(std::memory_order_relaxed); }
  void raise_epoch() { epoch_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> committed_turns_{0};
  std::atomic<std::uint64_t> epoch_{0};
};

}  // namespace orlith::connection
