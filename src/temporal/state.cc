// Belief keys and the laying of a fold's delta over an earlier state.
#include "temporal/state.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "temporal/belief_set.h"

namespace orlith::temporal::replay {

std::string EdgeBelief::belief_key() const {
  // "{}|{}|{}|{}" of the interval, then "{}|{}" with the lineage, built in one buffer:
  // a fold computes one key per link row.
  std::string key;
  key.reserve(source_id.size() + target_id.size() + edge_type.size() + valid_from.size() + branch_id.size() + 4);
  for (const std::string* part : {&source_id, &target_id, &edge_type, &valid_from}) {
    key += *part;
    key += '|';
  }
  key += branch_id;
  return key;
}

namespace {

// Whether `edges` is as every state this ledger writes holds it: strictly ascending
// and one belief per key.
bool ordered_and_keyed(const std::vector<EdgeBelief>& edges) {
  if (std::any_of(edges.begin(), edges.end(), holds_separator)) return false;
  std::size_t run = 0;
  for (std::size_t i = 1; i <= edges.size(); ++i) {
    if (i < edges.size() && !(edges[i - 1] < edges[i])) return false;
    if (i < edges.size() && same_interval(edges[i], edges[run])) continue;
    if (i - run > 1) {
      std::vector<std::string_view> lineages;
      for (std::size_t j = run; j < i; ++j) lineages.push_back(edges[j].branch_id);
      std::sort(lineages.begin(), lineages.end());
      if (std::adjacent_find(lineages.begin(), lineages.end()) != lineages.end()) return false;
    }
    run = i;
  }
  return true;
}

// The delta's beliefs win, of them the first of a key; of the earlier ones, the later
// in list order wins a key they share. Sorted.
std::vector<EdgeBelief> merged_beliefs(std::vector<EdgeBelief> earlier, std::vector<EdgeBelief> delta) {
  if (earlier.empty()) return sorted_first_per_key(std::move(delta));
  BeliefSet fresh;
  for (auto& belief : delta) fresh.insert(std::move(belief));
  if (!ordered_and_keyed(earlier)) {
    // Walking the earlier list backwards and keeping only unseen keys gives both rules.
    for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) fresh.insert(std::move(*it));
    std::vector<EdgeBelief> all = fresh.take();
    sort_beliefs(all);
    return all;
  }
  // The usual case, an anchor's sorted list under a short tail: the earlier beliefs
  // the delta leaves alone keep their order, and the two sorted lists hold no belief
  // in common, so one merge orders them.
  std::vector<EdgeBelief> kept;
  kept.reserve(earlier.size());
  for (auto& belief : earlier) {
    if (!fresh.contains_key(belief)) kept.push_back(std::move(belief));
  }
  std::vector<EdgeBelief> added = fresh.take();
  sort_beliefs(added);
  std::vector<EdgeBelief> out;
  out.reserve(kept.size() + added.size());
  std::merge(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()),
             std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()), std::back_inserter(out));
  return out;
}

}  // namespace

MaterializedState MaterializedState::empty(std::string timestamp) {
  MaterializedState state;
  state.timestamp = std::move(timestamp);
  return state;
}

MaterializedState Delta::apply_to(MaterializedState earlier, std::string timestamp) && {
  for (const auto& id : retired) earlier.concepts.erase(id);
  for (auto& [id, attrs] : concepts) earlier.concepts.insert_or_assign(id, std::move(attrs));

  MaterializedState later;
  later.seq_anchor = std::max(earlier.seq_anchor, max_seq);
  later.timestamp = std::move(timestamp);
  later.concepts = std::move(earlier.concepts);
  later.edges = merged_beliefs(std::move(earlier.edges), std::move(edges));
  later.predates_recorded_history = false;
  return later;
}

}  // namespace orlith::temporal::replay
