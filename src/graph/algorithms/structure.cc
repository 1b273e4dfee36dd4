// The structural analyses work on dense indices with flat arrays and touch identifiers
// only to label their results. Entries naming no node (a subgraph assembled by hand and
// never pruned) are counted where only their number matters and never followed.
#include "graph/algorithms/structure.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include "graph/dense.h"

namespace orlith::graph::algorithms {

namespace {

constexpr int kMaxLouvainPasses = 100;
// A move must gain more than this, so that rounding noise cannot move a node back and
// forth between two equally good communities.
constexpr double kMinGain = 1e-12;

}  // namespace

std::set<std::string, std::less<>> k_core(const subgraph::Subgraph& graph, std::uint64_t k) {
  const dense::Dense& dense = graph.dense();
  const std::uint32_t n = dense.size();
  std::vector<std::uint64_t> degree(n);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t i = 0; i < n; ++i) {
    degree[i] = dense.out.run(i).size() + dense.in.run(i).size();
    if (degree[i] < k) queue.push_back(i);
  }
  std::vector<bool> removed(n, false);
  auto release = [&](const dense::Target& entry) {
    if (entry.node == dense::kNoNode) return;
    // Each entry is released once, when its other end goes, so this never wraps.
    --degree[entry.node];
    if (degree[entry.node] < k && !removed[entry.node]) queue.push_back(entry.node);
  };
  while (!queue.empty()) {
    const std::uint32_t u = queue.front();
    queue.pop_front();
    if (removed[u]) continue;
    removed[u] = true;
    for (const dense::Target& entry : dense.out.run(u)) release(entry);
    for (const dense::Target& entry : dense.in.run(u)) release(entry);
  }
  std::set<std::string, std::less<>> core;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!removed[i]) core.emplace_hint(core.end(), dense.labels[i]);
  }
  return core;
}

// Kosaraju's two passes, both with an explicit stack so that a long chain cannot
// exhaust the thread's stack.
std::vector<std::vector<std::string>> scc(const subgraph::Subgraph& graph) {
  const dense::Dense& dense = graph.dense();
  const std::uint32_t n = dense.size();
  std::vector<bool> visited(n, false);

  // Pass 1: finishing order over the out-adjacency. An expanded entry sits below its
  // node's neighbours, so it is popped (finished) only after all of them.
  std::vector<std::uint32_t> finished;
  finished.reserve(n);
  std::vector<std::pair<std::uint32_t, bool>> stack;
  for (std::uint32_t root = 0; root < n; ++root) {
    if (visited[root]) continue;
    stack.push_back({root, false});
    while (!stack.empty()) {
      const auto [u, expanded] = stack.back();
      stack.pop_back();
      if (expanded) {
        finished.push_back(u);
        continue;
      }
      if (visited[u]) continue;
      visited[u] = true;
      stack.push_back({u, true});
      for (const dense::Target& entry : dense.out.run(u)) {
        if (entry.node != dense::kNoNode && !visited[entry.node]) stack.push_back({entry.node, false});
      }
    }
  }

  // Pass 2: over the in-adjacency in reverse finishing order, each tree a component.
  std::fill(visited.begin(), visited.end(), false);
  std::vector<std::vector<std::uint32_t>> components;
  std::vector<std::uint32_t> pending;
  for (auto root = finished.rbegin(); root != finished.rend(); ++root) {
    if (visited[*root]) continue;
    std::vector<std::uint32_t>& component = components.emplace_back();
    pending.push_back(*root);
    while (!pending.empty()) {
      const std::uint32_t u = pending.back();
      pending.pop_back();
      if (visited[u]) continue;
      visited[u] = true;
      component.push_back(u);
      for (const dense::Target& entry : dense.in.run(u)) {
        if (entry.node != dense::kNoNode && !visited[entry.node]) pending.push_back(entry.node);
      }
    }
  }

  // Dense order is identifier order, so sorting indices sorts identifiers.
  for (auto& component : components) std::sort(component.begin(), component.end());
  std::sort(components.begin(), components.end());
  std::vector<std::vector<std::string>> named;
  named.reserve(components.size());
  for (const auto& component : components) {
    std::vector<std::string>& members = named.emplace_back();
    members.reserve(component.size());
    for (std::uint32_t i : component) members.emplace_back(dense.labels[i]);
  }
  return named;
}

Communities louvain(const subgraph::Subgraph& graph) {
  const dense::Dense& dense = graph.dense();
  const std::uint32_t n = dense.size();
  std::vector<std::uint32_t> community(n);
  for (std::uint32_t i = 0; i < n; ++i) community[i] = i;
  const double m = dense.total_weight();
  if (n > 0 && m != 0.0) {
    const std::vector<double> k = dense.weighted_degrees();
    // Every community is some node's initial one, so each has a total from the start.
    std::vector<double> tot = k;
    std::map<std::uint32_t, double> shared;  // ordered: fixes the order candidates are tried
    for (int pass = 0; pass < kMaxLouvainPasses; ++pass) {
      bool moved = false;
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t c0 = community[i];
        tot[c0] -= k[i];
        shared.clear();
        // Self-loops count in k[i] but link i to no other community.
        auto share = [&](const dense::Target& entry) {
          if (entry.node != i && entry.node != dense::kNoNode) shared[community[entry.node]] += entry.weight;
        };
        for (const dense::Target& entry : dense.out.run(i)) share(entry);
        for (const dense::Target& entry : dense.in.run(i)) share(entry);
        std::uint32_t best = c0;
        double best_gain = kMinGain;
        for (const auto& [c, weight] : shared) {
          const double gain = weight / m - tot[c] * k[i] / (2 * m * m);
          if (gain > best_gain) {
            best = c;
            best_gain = gain;
          }
        }
        tot[best] += k[i];
        if (best != c0) {
          community[i] = best;
          moved = true;
        }
      }
      if (!moved) break;
    }
  }
  const std::vector<Community> numbers = renumber(community);
  return dense.label(std::span<const Community>(numbers));
}

double modularity(const subgraph::Subgraph& graph, const Communities& communities) {
  const dense::Dense& dense = graph.dense();
  const std::uint32_t n = dense.size();
  const double m = dense.total_weight();
  if (n == 0 || m == 0.0) return 0.0;
  // Labels and the assignment are both in identifier order: one merge pass finds each
  // node's community.
  constexpr std::uint32_t kUnassigned = 0xFFFFFFFFu;
  std::vector<Community> numbers;
  std::vector<Community> community_of(n);
  std::vector<bool> assigned(n, false);
  auto entry = communities.begin();
  for (std::uint32_t i = 0; i < n; ++i) {
    while (entry != communities.end() && std::string_view(entry->first) < dense.labels[i]) ++entry;
    if (entry == communities.end()) break;
    if (entry->first == dense.labels[i]) {
      assigned[i] = true;
      community_of[i] = entry->second;
      numbers.push_back(entry->second);
    }
  }
  // Dense ranks of the community numbers, in ascending order, which is the order Q sums in.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::vector<std::uint32_t> rank(n, kUnassigned);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (assigned[i]) {
      rank[i] = static_cast<std::uint32_t>(std::lower_bound(numbers.begin(), numbers.end(), community_of[i]) -
                                           numbers.begin());
    }
  }
  const std::vector<double> k = dense.weighted_degrees();
  std::vector<double> degree_total(numbers.size(), 0.0);
  std::vector<double> internal(numbers.size(), 0.0);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (rank[i] == kUnassigned) continue;
    const std::uint32_t c = rank[i];
    degree_total[c] += k[i];
    for (const dense::Target& entry : dense.out.run(i)) {
      if (entry.node != dense::kNoNode && rank[entry.node] == c) internal[c] += entry.weight;
    }
  }
  double q = 0.0;
  for (std::size_t c = 0; c < numbers.size(); ++c) {
    const double share = degree_total[c] / (2 * m);
    q += internal[c] / m - share * share;
  }
  return q;
}

std::vector<Community> renumber(std::span<const std::uint32_t> community) {
  std::map<std::uint32_t, Community> numbers;
  std::vector<Community> renumbered;
  renumbered.reserve(community.size());
  for (std::uint32_t c : community) {
    renumbered.push_back(numbers.try_emplace(c, numbers.size()).first->second);
  }
  return renumbered;
}

}  // namespace orlith::graph::algorithms
