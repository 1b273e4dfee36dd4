// Edge beliefs gathered by belief key, and the one order of beliefs a state shows.
// A fold holds a belief per link row it decides on (a million for a large log), so the
// set keys them by their fields in place: no key text is built per belief.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "temporal/edge_belief.h"
#include "temporal/hash_index.h"

namespace orlith::temporal::replay {

class BeliefSet {
 public:
  // Adds `belief` unless one of its belief key is held; true when it was added.
  bool insert(EdgeBelief belief);
  // Adds `belief`, replacing the one of its belief key.
  void insert_or_assign(EdgeBelief belief);
  // Whether a belief of `belief`'s key is held.
  bool contains_key(const EdgeBelief& belief) const;

  std::size_t size() const { return beliefs_.size(); }
  bool empty() const { return beliefs_.empty(); }

  // The beliefs in the order they were first added; the set is left empty.
  std::vector<EdgeBelief> take();

 private:
  // The index slot of `belief`'s key (see HashIndex::find).
  std::size_t slot_of(const EdgeBelief& belief, std::uint64_t hash) const;

  std::vector<EdgeBelief> beliefs_;
  HashIndex index_;  // positions in beliefs_, by belief key
};

// The hash of `texts` joined by "|", as a belief key joins its fields.
std::uint64_t hash_joined(std::span<const std::string_view> texts);

// Sorts ascending in EdgeBelief order. Equal beliefs are indistinguishable, so no
// stability is needed.
void sort_beliefs(std::vector<EdgeBelief>& beliefs);

}  // namespace orlith::temporal::replay
