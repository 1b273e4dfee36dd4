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

void BeliefSet::insert_or_assign(EdgeBelief belief) {
  index_.make_room(beliefs_.size() + 1);
  const std::uint64_t hash = key_hash(belief);
  const std::size_t slot = slot_of(belief, hash);
  if (index_.holds(slot)) {
    beliefs_[index_.position(slot)] = std::move(belief);
    return;
  }
  index_.fill(slot, hash, static_cast<std::uint32_t>(beliefs_.size()));
  beliefs_.push_back(std::move(belief));
}

bool BeliefSet::contains_key(const EdgeBelief& belief) const {
  return index_.holds(slot_of(belief, key_hash(belief)));
}

std::vector<EdgeBelief> BeliefSet::take() {
  index_.clear();
  return std::exchange(beliefs_, {});
}

void sort_beliefs(std::vector<EdgeBelief>& beliefs) {
  struct Entry {
    std::uint64_t prefix;
    std::uint32_t index;
  };
  std::vector<Entry> order;
  order.reserve(beliefs.size());
  for (std::size_t i = 0; i < beliefs.size(); ++i) {
    order.push_back({sort_prefix(beliefs[i].source_id), static_cast<std::uint32_t>(i)});
  }
  std::sort(order.begin(), order.end(), [&](const Entry& a, const Entry& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return beliefs[a.index] < beliefs[b.index];
  });
  std::vector<EdgeBelief> sorted;
  sorted.reserve(beliefs.size());
  for (const Entry& e : order) sorted.push_back(std::move(beliefs[e.index]));
  beliefs = std::move(sorted);
}

}  // namespace orlith::temporal::replay
