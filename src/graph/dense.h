// The numbered view of a subgraph that the graph algorithms run on: nodes by dense
// index (their position in identifier order) and both directions of adjacency as
// compressed runs of (neighbour index, weight), so the algorithms work on flat arrays
// and touch identifiers only to label their results.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orlith::graph::subgraph {
class Subgraph;
}

namespace orlith::graph::dense {

// The index an entry gets when its other endpoint is not a node. Loaded subgraphs are
// closed and never produce it; a subgraph assembled by hand may.
inline constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

// Thrown (std::length_error) by `build` when an index or an offset would not fit 32 bits.
inline constexpr std::string_view kTooManyNodes = "a subgraph cannot hold 2^32 nodes";
inline constexpr std::string_view kTooManyEdges = "a subgraph cannot hold 2^32 edges";

struct Target {
  std::uint32_t node;  // dense index of the other endpoint, or kNoNode
  double weight;
  bool operator==(const Target&) const = default;
};

struct Adjacency {
  std::vector<Target> targets;
  // One per label plus one; node i's run is targets[offsets[i], offsets[i + 1]).
  std::vector<std::uint32_t> offsets;

  // The entries of node i in the order of its adjacency list.
  std::span<const Target> run(std::uint32_t i) const {
    return std::span<const Target>(targets).subspan(offsets[i], offsets[i + 1] - offsets[i]);
  }
};

struct Dense {
  // Borrowed from the subgraph's node map: a Dense must not outlive its subgraph.
  std::vector<std::string_view> labels;
  Adjacency out;
  Adjacency in;

  std::uint32_t size() const { return static_cast<std::uint32_t>(labels.size()); }

  // The dense index of a node identifier (binary search in byte order), or nothing.
  std::optional<std::uint32_t> index_of(std::string_view id) const;

  // Per node, the weights of its out-run plus those of its in-run; a self-loop counts
  // twice.
  std::vector<double> weighted_degrees() const;

  // The sum of the weights of all out-entries: every stored edge once.
  double total_weight() const;

  // Each label paired with the value at its index; `values` holds one per label.
  template <class T>
  std::map<std::string, T, std::less<>> label(std::span<const T> values) const {
    std::map<std::string, T, std::less<>> labelled;
    for (std::uint32_t i = 0; i < size(); ++i) labelled.emplace_hint(labelled.end(), labels[i], values[i]);
    return labelled;
  }
};

// The view of `graph`, in the order of its node map and adjacency lists.
Dense build(const subgraph::Subgraph& graph);

}  // namespace orlith::graph::dense
