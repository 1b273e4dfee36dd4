// Keeping one belief per key and laying a delta over a state, checked against the plain
// rules they implement: a map by belief key text, and a stable sort.
#include "temporal/belief_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "temporal/state.h"

namespace orlith::temporal::replay {
namespace {

// The first belief of each key text, sorted.
std::vector<EdgeBelief> first_per_key_oracle(const std::vector<EdgeBelief>& beliefs) {
  std::map<std::string, EdgeBelief> by_key;
  for (const auto& b : beliefs) by_key.try_emplace(b.belief_key(), b);
  std::vector<EdgeBelief> out;
  for (auto& [key, b] : by_key) out.push_back(b);
  std::stable_sort(out.begin(), out.end());
  return out;
}

// Delta::apply_to's edge rules: the delta's first of a key, then the earlier list's
// last of a key not in the delta, sorted.
std::vector<EdgeBelief> apply_oracle(const std::vector<EdgeBelief>& earlier, const std::vector<EdgeBelief>& delta) {
  std::map<std::string, EdgeBelief> by_key;
  for (const auto& b : delta) by_key.try_emplace(b.belief_key(), b);
  for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) by_key.try_emplace(it->belief_key(), *it);
  std::vector<EdgeBelief> out;
  for (auto& [key, b] : by_key) out.push_back(b);
  std::stable_sort(out.begin(), out.end());
  return out;
}

// Beliefs over a tiny alphabet, so that keys, intervals and whole beliefs repeat, and
// now and then a "|" that joins two fields' texts into one key.
std::vector<EdgeBelief> random_beliefs(std::mt19937& rng, std::size_t count, bool separators) {
  const std::vector<std::string> texts = separators ? std::vector<std::string>{"a", "b", "a|b", "b|a", ""}
                                                    : std::vector<std::string>{"a", "b", "ab", ""};
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  std::vector<EdgeBelief> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({pick(texts), pick(texts), pick({"R", "S"}), pick({"1", "2"}), pick({"x", "y", "z"}),
                   pick({"main", "f"})});
  }
  return out;
}

TEST(BeliefSet, FirstPerKeyKeepsTheFirstOfEachKeyInOrder) {
  const EdgeBelief a1{"a", "b", "R", "1", "x", "main"};
  const EdgeBelief a2{"a", "b", "R", "1", "y", "main"};  // a1's key, another end
  const EdgeBelief fork{"a", "b", "R", "1", "z", "f"};   // the interval on another lineage
  const EdgeBelief joined_left{"a|b", "c", "R", "1", "x", "main"};
  const EdgeBelief joined_right{"a", "b|c", "R", "1", "y", "main"};  // one key text with the one before
  struct Case {
    const char* name;
    std::vector<EdgeBelief> in;
    std::vector<EdgeBelief> out;
  };
  const std::vector<Case> cases = {
      {"the first of a key stays", {a2, a1}, {a2}},
      {"whichever comes first", {a1, a2}, {a1}},
      {"lineages are other keys", {fork, a2, a1}, {a2, fork}},
      {"fields joined by | are one key", {joined_right, joined_left}, {joined_right}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted_first_per_key(c.in), c.out) << c.name;

  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const auto beliefs = random_beliefs(rng, rng() % 40, round % 3 == 0);
    EXPECT_EQ(sorted_first_per_key(beliefs), first_per_key_oracle(beliefs)) << round;
  }
}

// apply_to over earlier lists as states hold them (sorted, a key once) and as no state
// should (unsorted, keys repeated): the merge and the general path give the rules' result.
TEST(BeliefSet, ApplyToAgreesWithItsRulesOverEveryEarlierList) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const bool separators = round % 5 == 0;
    std::vector<EdgeBelief> earlier = random_beliefs(rng, rng() % 40, separators);
    if (round % 2 == 0) earlier = first_per_key_oracle(earlier);  // as a state holds them
    const auto delta_edges = random_beliefs(rng, rng() % 6, separators);

    MaterializedState state = MaterializedState::empty("t0");
    state.edges = earlier;
    Delta delta;
    delta.edges = delta_edges;
    const auto later = std::move(delta).apply_to(std::move(state), "t1");
    EXPECT_EQ(later.edges, apply_oracle(earlier, delta_edges)) << round;
  }
}

}  // namespace
}  // namespace orlith::temporal::replay
