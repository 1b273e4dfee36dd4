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

// `beliefs` sorted ascending, one per belief key: of beliefs sharing a key, the first in
// the given order stays. A fold's beliefs come newest first, so the newest stays.
std::vector<EdgeBelief> sorted_first_per_key(std::vector<EdgeBelief> beliefs);

// Whether a field of the belief key holds the key's "|", so that beliefs whose fields
// differ could still share their key.
bool holds_separator(const EdgeBelief& belief);

// Whether two beliefs state one interval: source, target, type and start. Beliefs of
// one key (fields without "|") differ in valid_to at most, so in a sorted list they lie
// within one run of a single interval.
bool same_interval(const EdgeBelief& a, const EdgeBelief& b);

}  // namespace orlith::temporal::replay
