// The structural analyses work on dense indices with flat arrays and touch identifiers
// only to label their results. Entries naming no node (a subgraph assembled by hand and
// never pruned) are counted where only their number matters and never followed.
#include "graph/algorithms/structure.h"

#include <algorithm>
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

std::vector<std::uint32_t> k_core_indices(const dense::Dense& dense, std::uint64_t k) {
  const std::uint32_t n = dense.size();
  std::vector<std::uint64_t> degree(n);
  // A first-in first-out queue read from `head`; a node may be queued more than once.
  std::vector<std::uint32_t> queue;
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
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint32_t u = queue[head];
    if (removed[u]) continue;
    removed[u] = true;
    for (const dense::Target& entry : dense.out.run(u)) release(entry);
    for (const dense::Target& entry : dense.in.run(u)) release(entry);
  }
  std::vector<std::uint32_t> core;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!removed[i]) core.push_back(i);
  }
  return core;
}

std::set<std::string, std::less<>> k_core(const subgraph::Subgraph& graph, std::uint64_t k) {
  const dense::Dense& dense = graph.dense();
  std::set<std::string, std::less<>> core;
  for (std::uint32_t i : k_core_indices(dense, k)) core.emplace_hint(core.end(), dense.labels[i]);
  return core;
}

// Tarjan's single pass over the out-adjacency, with an explicit stack of (node, next
// entry) so that a long chain cannot exhaust the thread's stack. The components come out
// in completion order; the result order (each ascending, the list by smallest member)
// is then one counting pass over the nodes in index order, which is identifier order.
Components scc_indices(const dense::Dense& dense) {
  const std::uint32_t n = dense.size();
  constexpr std::uint32_t kUnset = dense::kNoNode;
  std::vector<std::uint32_t> discovered(n, kUnset);
  std::vector<std::uint32_t> low(n);
  std::vector<std::uint32_t> component(n, kUnset);
  std::vector<std::uint32_t> open;  // discovered, not yet in a component
  struct Frame {
    std::uint32_t node;
    std::uint32_t next;  // position in out.targets of the next entry to follow
  };
  std::vector<Frame> calls;
  std::uint32_t discoveries = 0;
  std::uint32_t completed = 0;
  // The search jumps between runs in discovery order, so it follows a packed copy of the
  // endpoints: a quarter of the entries' bytes, which stays in cache where they do not.
  std::vector<std::uint32_t> targets(dense.out.targets.size());
  for (std::size_t e = 0; e < targets.size(); ++e) targets[e] = dense.out.targets[e].node;
  auto enter = [&](std::uint32_t v) {
    discovered[v] = low[v] = discoveries++;
    open.push_back(v);
    calls.push_back({v, dense.out.offsets[v]});
  };
  for (std::uint32_t root = 0; root < n; ++root) {
    if (discovered[root] != kUnset) continue;
    enter(root);
    while (!calls.empty()) {
      const std::uint32_t v = calls.back().node;
      const std::uint32_t end = dense.out.offsets[v + 1];
      std::uint32_t next = calls.back().next;
      bool descended = false;
      while (next < end) {
        const std::uint32_t w = targets[next++];
        if (w == dense::kNoNode) continue;
        if (discovered[w] == kUnset) {
          calls.back().next = next;
          enter(w);
          descended = true;
          break;
        }
        // Discovered and in no component yet means still open, so on v's cycle.
        if (component[w] == kUnset) low[v] = std::min(low[v], discovered[w]);
      }
      if (descended) continue;
      if (low[v] == discovered[v]) {
        std::uint32_t w;
        do {
          w = open.back();
          open.pop_back();
          component[w] = completed;
        } while (w != v);
        ++completed;
      }
      calls.pop_back();
      if (!calls.empty()) low[calls.back().node] = std::min(low[calls.back().node], low[v]);
    }
  }

  std::vector<std::uint32_t> rank(completed, kUnset);
  std::uint32_t ranked = 0;
  Components out;
  out.offsets.assign(completed + 1, 0);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t& r = rank[component[i]];
    if (r == kUnset) r = ranked++;
    ++out.offsets[r + 1];
  }
  for (std::uint32_t c = 0; c < completed; ++c) out.offsets[c + 1] += out.offsets[c];
  std::vector<std::uint32_t> fill(out.offsets.begin(), out.offsets.end() - 1);
  out.members.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) out.members[fill[rank[component[i]]]++] = i;
  return out;
}

std::vector<std::vector<std::string>> scc(const subgraph::Subgraph& graph) {
  const dense::Dense& dense = graph.dense();
  const Components components = scc_indices(dense);
  std::vector<std::vector<std::string>> named;
  named.reserve(components.offsets.size() - 1);
  for (std::size_t c = 0; c + 1 < components.offsets.size(); ++c) {
    std::vector<std::string>& members = named.emplace_back();
    members.reserve(components.offsets[c + 1] - components.offsets[c]);
    for (std::uint32_t m = components.offsets[c]; m < components.offsets[c + 1]; ++m) {
      members.emplace_back(dense.labels[components.members[m]]);
    }
  }
  return named;
}

std::vector<Community> louvain_indices(const dense::Dense& dense) {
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
  return renumber(community);
}

Communities louvain(const subgraph::Subgraph& graph) {
  const dense::Dense& dense = graph.dense();
  const std::vector<Community> numbers = louvain_indices(dense);
  return dense.label(std::span<const Community>(numbers));
}

namespace {

// Per node, the rank of its community among the distinct numbers assigned (ascending,
// the order Q sums in), or kNoNode for a node in none; `count` receives how many there
// are. Numbers below the node count (every louvain result) index a table; larger ones
// are ranked by sorting.
std::vector<std::uint32_t> community_ranks(const Assignment& assignment, std::size_t& count) {
  const std::size_t n = assignment.size();
  std::vector<std::uint32_t> rank(n, dense::kNoNode);
  Community largest = 0;
  for (const auto& community : assignment) {
    if (community) largest = std::max(largest, *community);
  }
  if (largest < n) {
    std::vector<std::uint32_t> table(n, dense::kNoNode);
    for (const auto& community : assignment) {
      if (community) table[*community] = 0;
    }
    std::uint32_t next = 0;
    for (auto& slot : table) {
      if (slot == 0) slot = next++;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (assignment[i]) rank[i] = table[*assignment[i]];
    }
    count = next;
    return rank;
  }
  std::vector<Community> numbers;
  for (const auto& community : assignment) {
    if (community) numbers.push_back(*community);
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  for (std::size_t i = 0; i < n; ++i) {
    if (assignment[i]) {
      rank[i] = static_cast<std::uint32_t>(std::lower_bound(numbers.begin(), numbers.end(), *assignment[i]) -
                                           numbers.begin());
    }
  }
  count = numbers.size();
  return rank;
}

}  // namespace

// One pass over both runs of every node. The sums are made in the order of the dense
// view's own total and weighted degrees (node order, run order, out before in), so Q is
// the same double as when they are computed apart.
double modularity_indices(const dense::Dense& dense, const Assignment& assignment) {
  const std::uint32_t n = dense.size();
  if (n == 0) return 0.0;
  std::size_t communities = 0;
  const std::vector<std::uint32_t> rank = community_ranks(assignment, communities);
  std::vector<double> degree_total(communities, 0.0);
  std::vector<double> internal(communities, 0.0);
  double m = 0.0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t c = rank[i];
    double k = 0.0;
    for (const dense::Target& entry : dense.out.run(i)) {
      k += entry.weight;
      m += entry.weight;
      if (c != dense::kNoNode && entry.node != dense::kNoNode && rank[entry.node] == c) internal[c] += entry.weight;
    }
    for (const dense::Target& entry : dense.in.run(i)) k += entry.weight;
    if (c != dense::kNoNode) degree_total[c] += k;
  }
  if (m == 0.0) return 0.0;
  double q = 0.0;
  for (std::size_t c = 0; c < communities; ++c) {
    const double share = degree_total[c] / (2 * m);
    q += internal[c] / m - share * share;
  }
  return q;
}

double modularity(const subgraph::Subgraph& graph, const Communities& communities) {
  const dense::Dense& dense = graph.dense();
  // Labels and the assignment are both in identifier order: one merge pass finds each
  // node's community.
  Assignment assignment(dense.size());
  auto entry = communities.begin();
  for (std::uint32_t i = 0; i < dense.size() && entry != communities.end(); ++i) {
    while (entry != communities.end() && std::string_view(entry->first) < dense.labels[i]) ++entry;
    if (entry != communities.end() && entry->first == dense.labels[i]) assignment[i] = entry->second;
  }
  return modularity_indices(dense, assignment);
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
