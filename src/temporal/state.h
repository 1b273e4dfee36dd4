// The believed world at one transaction-time instant (`MaterializedState`), its edge
// beliefs, and the `Delta` that one fold pass lays over an earlier state. A state is
// also exactly the record a snapshot file holds, so its field order is a file format.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "temporal/edge_belief.h"
#include "temporal/node_attributes.h"

namespace orlith::temporal::replay {

using as_of::NodeAttributes;

using ConceptMap = std::unordered_map<std::string, NodeAttributes>;

struct MaterializedState {
  std::int64_t seq_anchor = 0;  // highest seq_id folded in; 0 when none
  std::string timestamp;        // canonical instant the state answers
  ConceptMap concepts;          // live concepts; key == value.id
  std::vector<EdgeBelief> edges;  // sorted ascending, one per belief key
  bool predates_recorded_history = false;

  bool operator==(const MaterializedState&) const = default;

  static MaterializedState empty(std::string timestamp);
};

// What one pass over a fold statement's rows found. Iteration order of the maps
// means nothing, and `edges` keeps the order of the rows only to tell which belief of
// a key counts; every order a caller sees is imposed by `apply_to`.
struct Delta {
  ConceptMap concepts;                      // newest admitted row is live
  std::vector<EdgeBelief> edges;            // as read; of one belief key the first counts
  std::unordered_set<std::string> retired;  // newest admitted row retires
  std::int64_t max_seq = 0;

  // Lays this delta over `earlier` and returns the state at `timestamp`. Retirements
  // are applied before live rows, so an id in both `retired` and `concepts` stays.
  // `seq_anchor` never goes down. Consumes both inputs.
  MaterializedState apply_to(MaterializedState earlier, std::string timestamp) &&;
};

}  // namespace orlith::temporal::replay
