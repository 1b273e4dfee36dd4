// Structural analyses of a loaded subgraph: the k-core, the strongly connected
// components, communities by Louvain's local-moving phase, and the modularity of any
// community assignment. All run on the dense view and are total: an empty subgraph
// gives an empty result (0.0 for modularity). Each comes in two forms: on dense indices,
// for a caller that builds its own containers from them (the Python binding), and
// labelled with identifiers, built from the first.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "graph/dense.h"
#include "graph/subgraph.h"

namespace orlith::graph::algorithms {

using Community = std::uint64_t;
using Communities = std::map<std::string, Community, std::less<>>;
// Per dense index, the node's community, or nothing for a node in none.
using Assignment = std::vector<std::optional<Community>>;

// Components as dense indices, in result order: component c is
// members[offsets[c], offsets[c + 1]).
struct Components {
  std::vector<std::uint32_t> members;
  std::vector<std::uint32_t> offsets;  // one per component plus one
};

// The dense indices of the k-core, ascending.
std::vector<std::uint32_t> k_core_indices(const dense::Dense& dense, std::uint64_t k);
// The components in the order and member order `scc` gives them.
Components scc_indices(const dense::Dense& dense);
// Per dense index, the community `louvain` gives it.
std::vector<Community> louvain_indices(const dense::Dense& dense);
// The `modularity` of a per-index assignment (one entry per node).
double modularity_indices(const dense::Dense& dense, const Assignment& assignment);

// The nodes that keep at least k incident edges (undirected, parallel edges each
// counted, a self-loop twice) once nodes below k are peeled away.
std::set<std::string, std::less<>> k_core(const subgraph::Subgraph& graph, std::uint64_t k);

// The strongly connected components, each sorted by identifier, the list sorted by its
// members; a node on no cycle is a component of one.
std::vector<std::vector<std::string>> scc(const subgraph::Subgraph& graph);

// A community for every node from the local-moving phase alone (no aggregation),
// numbered from 0 in order of first appearance by identifier. The numbers are labels
// only; compare two runs by their partitions.
Communities louvain(const subgraph::Subgraph& graph);

// Newman-Girvan Q of `communities`, each stored edge an undirected edge of its weight.
// Nodes without an entry contribute to no community but their edges still count in
// the total weight; entries for identifiers that are no node are ignored.
double modularity(const subgraph::Subgraph& graph, const Communities& communities);

// Renumbers per-node communities from 0 in order of first appearance.
std::vector<Community> renumber(std::span<const std::uint32_t> community);

}  // namespace orlith::graph::algorithms
