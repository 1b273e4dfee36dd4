// The belief set's hash index and the belief sort. Both stay off the allocator per
// belief: the index holds positions, the sort moves positions and then each belief once.
#include "temporal/belief_set.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace orlith::temporal::replay {

namespace {

// The belief key's five texts, in key order.
std::array<std::string_view, 5> key_texts(const EdgeBelief& b) {
  return {b.source_id, b.target_id, b.edge_type, b.valid_from, b.branch_id};
}

std::uint64_t key_hash(const EdgeBelief& b) { return hash_joined(key_texts(b)); }

// Whether the two beliefs' keys are one text. Fields hold no "|" in any log the
// ledger writes, so equal fields decide; but a key is the joined text, and texts that
// differ field by field may still join to one.
bool same_key(const EdgeBelief& a, const EdgeBelief& b) {
  const auto x = key_texts(a);
  const auto y = key_texts(b);
  if (x == y) return true;
  std::size_t x_length = 0, y_length = 0;
  for (std::size_t i = 0; i < x.size(); ++i) x_length += x[i].size(), y_length += y[i].size();
  return x_length == y_length && a.belief_key() == b.belief_key();
}

// The first eight bytes of `text`, zero-filled, as a big-endian number: a smaller
// prefix means a smaller text, an equal one decides nothing.
std::uint64_t sort_prefix(const std::string& text) {
  unsigned char bytes[8] = {};
  std::memcpy(bytes, text.data(), std::min<std::size_t>(text.size(), 8));
  std::uint64_t prefix = 0;
  for (unsigned char byte : bytes) prefix = (prefix << 8) | byte;
  return prefix;
}

}  // namespace

std::uint64_t hash_joined(std::span<const std::string_view> texts) {
  // FNV-1a over the texts joined by "|".
  constexpr std::uint64_t kPrime = 1099511628211ULL;
  std::uint64_t h = 14695981039346656037ULL;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) h = (h ^ static_cast<unsigned char>('|')) * kPrime;
    for (char c : texts[i]) h = (h ^ static_cast<unsigned char>(c)) * kPrime;
  }
  // FNV's low bits mix poorly and the index takes the low bits.
  return h ^ (h >> 29);
}

std::size_t BeliefSet::slot_of(const EdgeBelief& belief, std::uint64_t hash) const {
  return index_.find(hash, [&](std::uint32_t position) { return same_key(beliefs_[position], belief); });
}

bool BeliefSet::insert(EdgeBelief belief) {
  index_.make_room(beliefs_.size() + 1);
  const std::uint64_t hash = key_hash(belief);
  const std::size_t slot = slot_of(belief, hash);
  if (index_.holds(slot)) return false;
  index_.fill(slot, hash, static_cast<std::uint32_t>(beliefs_.size()));
  beliefs_.push_back(std::move(belief));
  return true;
}

bool BeliefSet::contains_key(const EdgeBelief& belief) const {
  if (beliefs_.empty()) return false;  // an anchor under an empty tail: no key to hash
  return index_.holds(slot_of(belief, key_hash(belief)));
}

std::vector<EdgeBelief> BeliefSet::take() {
  index_.clear();
  return std::exchange(beliefs_, {});
}

namespace {

struct SortEntry {
  std::uint64_t prefix;
  std::uint32_t index;
};

// The positions of `beliefs` in EdgeBelief order, equal beliefs by position. Sorting
// positions moves 12 bytes where a belief is six texts, and the prefix settles most
// comparisons without touching the texts.
std::vector<SortEntry> sorted_order(const std::vector<EdgeBelief>& beliefs) {
  std::vector<SortEntry> order;
  order.reserve(beliefs.size());
  for (std::size_t i = 0; i < beliefs.size(); ++i) {
    order.push_back({sort_prefix(beliefs[i].source_id), static_cast<std::uint32_t>(i)});
  }
  std::sort(order.begin(), order.end(), [&](const SortEntry& a, const SortEntry& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const auto c = beliefs[a.index] <=> beliefs[b.index];
    return c != 0 ? c < 0 : a.index < b.index;
  });
  return order;
}

}  // namespace

void sort_beliefs(std::vector<EdgeBelief>& beliefs) {
  std::vector<EdgeBelief> sorted;
  sorted.reserve(beliefs.size());
  for (const SortEntry& e : sorted_order(beliefs)) sorted.push_back(std::move(beliefs[e.index]));
  beliefs = std::move(sorted);
}

std::vector<EdgeBelief> sorted_first_per_key(std::vector<EdgeBelief> beliefs) {
  if (std::any_of(beliefs.begin(), beliefs.end(), holds_separator)) {
    BeliefSet set;
    for (auto& belief : beliefs) set.insert(std::move(belief));
    std::vector<EdgeBelief> kept = set.take();
    sort_beliefs(kept);
    return kept;
  }
  const std::vector<SortEntry> order = sorted_order(beliefs);
  // Beliefs of one key lie in one run of an interval; within a run, of each lineage
  // the earliest position stays. Runs of one belief, the usual ones, cost nothing.
  std::vector<bool> dropped;
  for (std::size_t run = 0; run < order.size();) {
    std::size_t end = run + 1;
    while (end < order.size() && same_interval(beliefs[order[end].index], beliefs[order[run].index])) ++end;
    if (end - run > 1) {
      std::vector<std::uint32_t> members;
      for (std::size_t k = run; k < end; ++k) members.push_back(order[k].index);
      std::sort(members.begin(), members.end(), [&](std::uint32_t a, std::uint32_t b) {
        const auto c = beliefs[a].branch_id <=> beliefs[b].branch_id;
        return c != 0 ? c < 0 : a < b;
      });
      for (std::size_t k = 1; k < members.size(); ++k) {
        if (beliefs[members[k]].branch_id != beliefs[members[k - 1]].branch_id) continue;
        if (dropped.empty()) dropped.assign(beliefs.size(), false);
        dropped[members[k]] = true;
      }
    }
    run = end;
  }
  std::vector<EdgeBelief> sorted;
  sorted.reserve(beliefs.size());
  for (const SortEntry& e : order) {
    if (dropped.empty() || !dropped[e.index]) sorted.push_back(std::move(beliefs[e.index]));
  }
  return sorted;
}

bool holds_separator(const EdgeBelief& b) {
  for (const std::string* field : {&b.source_id, &b.target_id, &b.edge_type, &b.valid_from, &b.branch_id}) {
    if (field->find('|') != std::string::npos) return true;
  }
  return false;
}

bool same_interval(const EdgeBelief& a, const EdgeBelief& b) {
  return a.source_id == b.source_id && a.target_id == b.target_id && a.edge_type == b.edge_type &&
         a.valid_from == b.valid_from;
}

}  // namespace orlith::temporal::replay
