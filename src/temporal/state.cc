// Belief keys and the laying of a fold's delta over an earlier state.
#include "temporal/state.h"

#include <algorithm>
#include <iterator>
#include <string_view>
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

namespace {

// Whether a field of the belief key holds the key's separator, so that the key could
// be another belief's too.
bool holds_separator(const EdgeBelief& b) {
  for (const std::string* field : {&b.source_id, &b.target_id, &b.edge_type, &b.valid_from, &b.branch_id}) {
    if (field->find('|') != std::string::npos) return true;
  }
  return false;
}

// Whether `edges` is as every state this ledger writes holds it: strictly ascending
// and one belief per key. Beliefs of one key (fields without "|") differ in valid_to
// alone, so they lie within one run of equal source, target, type and start.
bool ordered_and_keyed(const std::vector<EdgeBelief>& edges) {
  for (const auto& belief : edges) {
    if (holds_separator(belief)) return false;
  }
  std::size_t run = 0;
  for (std::size_t i = 1; i <= edges.size(); ++i) {
    if (i < edges.size() && !(edges[i - 1] < edges[i])) return false;
    const bool run_goes_on = i < edges.size() && edges[i].source_id == edges[run].source_id &&
                             edges[i].target_id == edges[run].target_id && edges[i].edge_type == edges[run].edge_type &&
                             edges[i].valid_from == edges[run].valid_from;
    if (run_goes_on) continue;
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

// The delta's beliefs win; of the earlier ones, the later in list order wins a key
// they share. Sorted.
std::vector<EdgeBelief> merged_beliefs(std::vector<EdgeBelief> earlier, BeliefSet& delta) {
  if (earlier.empty()) {
    std::vector<EdgeBelief> fresh = delta.take();
    sort_beliefs(fresh);
    return fresh;
  }
  if (!ordered_and_keyed(earlier)) {
    // Walking the earlier list backwards and keeping only unseen keys gives both rules.
    for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) delta.insert(std::move(*it));
    std::vector<EdgeBelief> all = delta.take();
    sort_beliefs(all);
    return all;
  }
  // The usual case, an anchor's sorted list under a short tail: the earlier beliefs
  // the delta leaves alone keep their order, and the two sorted lists hold no belief
  // in common, so one merge orders them.
  std::vector<EdgeBelief> kept;
  kept.reserve(earlier.size());
  for (auto& belief : earlier) {
    if (!delta.contains_key(belief)) kept.push_back(std::move(belief));
  }
  std::vector<EdgeBelief> fresh = delta.take();
  sort_beliefs(fresh);
  std::vector<EdgeBelief> out;
  out.reserve(kept.size() + fresh.size());
  std::merge(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()),
             std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()), std::back_inserter(out));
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
  later.edges = merged_beliefs(std::move(earlier.edges), edges);
  later.predates_recorded_history = false;
  return later;
}

}  // namespace orlith::temporal::replay
