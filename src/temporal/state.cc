// Belief keys and the laying of a fold's delta over an earlier state.
#include "temporal/state.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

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

MaterializedState MaterializedState::empty(std::string timestamp) {
  MaterializedState state;
  state.timestamp = std::move(timestamp);
  return state;
}

MaterializedState Delta::apply_to(MaterializedState earlier, std::string timestamp) && {
  // The delta's beliefs win; of the earlier ones, the later in list order wins a key
  // they share. Walking the earlier list backwards and keeping only unseen keys gives
  // both rules without building a second map.
  for (auto it = earlier.edges.rbegin(); it != earlier.edges.rend(); ++it) {
    edges.try_emplace(it->belief_key(), std::move(*it));
  }

  for (const auto& id : retired) earlier.concepts.erase(id);
  for (auto& [id, attrs] : concepts) earlier.concepts.insert_or_assign(id, std::move(attrs));

  MaterializedState later;
  later.seq_anchor = std::max(earlier.seq_anchor, max_seq);
  later.timestamp = std::move(timestamp);
  later.concepts = std::move(earlier.concepts);
  later.edges.reserve(edges.size());
  for (auto& [key, belief] : edges) later.edges.push_back(std::move(belief));
  std::stable_sort(later.edges.begin(), later.edges.end());
  later.predates_recorded_history = false;
  return later;
}

}  // namespace orlith::temporal::replay
