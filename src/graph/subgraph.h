// A loaded neighbourhood of the ledger held in memory: its nodes with their text, and
// its edges twice over, by source and by target, each edge's strings interned once.
// Loading fills it within a byte budget; the graph algorithms read it, most of them
// through its dense view. Plain single-threaded data; no database access.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/dense.h"
#include "graph/interner.h"

namespace orlith::graph::subgraph {

struct NodeData {
  std::string title;
  std::optional<std::string> content;  // absent unless the load asked for content
  std::optional<std::string> embedding_model;
  std::string valid_from;
  std::string valid_to;  // the open end for an open interval
  bool operator==(const NodeData&) const = default;
};

// One adjacency entry; every number names a string of the subgraph's interner.
struct EdgeRef {
  double weight;
  std::uint32_t other;  // the target in an `out` list, the source in an `in` list
  std::uint32_t edge_type;
  std::uint32_t valid_from;
  std::uint32_t valid_to;
};
static_assert(sizeof(EdgeRef) == 24, "an adjacency entry is charged as 24 bytes");

class Subgraph {
 public:
  using Nodes = std::map<std::string, NodeData, std::less<>>;
  using AdjacencyMap = std::map<std::string, std::vector<EdgeRef>, std::less<>>;

  // Interns source, target, edge type, valid_from and valid_to in this order and
  // appends the edge to `out` of the source and `in` of the target. Returns the bytes
  // charged: the five intern charges plus 48. An identical edge is stored again.
  std::uint64_t add_edge(std::string_view source, std::string_view target, std::string_view edge_type,
                         double weight, std::string_view valid_from, std::string_view valid_to);

  // add_edge in two steps, for a load of many edges. `stage_edge` interns and charges
  // exactly as add_edge does and holds the edge back; `place_staged` appends every held
  // edge to both its lists in staging order. The graph is the one add_edge would have
  // built, but each list is looked up once rather than once per edge.
  std::uint64_t stage_edge(std::string_view source, std::string_view target, std::string_view edge_type,
                           double weight, std::string_view valid_from, std::string_view valid_to);
  void place_staged();

  // The charge of a node: the byte lengths of its identifier, title, bounds and present
  // optional texts, plus 120.
  static std::uint64_t node_bytes(std::string_view id, const NodeData& node);

  // Places a node; an existing entry under `id` is replaced.
  void insert_node(std::string id, NodeData node);

  // Removes adjacency keys that are not nodes, then entries whose other endpoint is not
  // a node (keeping the order of the rest), then lists left empty. The interner keeps
  // its strings.
  void drop_dangling_adjacency();

  const NodeData* node(std::string_view id) const;  // nullptr when `id` is no node
  bool contains_node(std::string_view id) const { return nodes_.contains(id); }
  const Nodes& nodes() const { return nodes_; }  // in identifier order
  std::size_t node_count() const { return nodes_.size(); }

  // The node's list, empty for an identifier without one.
  std::span<const EdgeRef> out_edges(std::string_view id) const;
  std::span<const EdgeRef> in_edges(std::string_view id) const;

  // Out plus in entries: parallel edges each count, a self-loop twice; 0 when unknown.
  std::size_t degree(std::string_view id) const;
  // Out plus in weights; -0.0 for a node without edges or an unknown id.
  double weighted_degree(std::string_view id) const;
  std::size_t edge_count() const;  // each edge once
  double total_weight() const;     // -0.0 without edges
  // Node charges, 24 per adjacency entry in both directions, and the interner's bytes.
  std::uint64_t estimated_bytes() const;
  // Every adjacency key and every entry's other endpoint is a node.
  bool is_closed() const;

  // The whole adjacency in ascending key order, for export.
  const AdjacencyMap& out_adjacency() const { return out_; }
  const AdjacencyMap& in_adjacency() const { return in_; }

  const Interner& interner() const { return interner_; }
  const std::string& text(std::uint32_t number) const { return interner_.text(number); }

  // The dense view, built on first use and kept until the subgraph changes; several
  // threads may ask at once while nobody mutates the subgraph. It borrows this
  // subgraph's identifiers, so none is taken from a temporary.
  const dense::Dense& dense() const&;
  const dense::Dense& dense() const&& = delete;

 private:
  struct Staged {
    std::uint32_t source;
    EdgeRef forward;  // `other` is the target
  };
  struct Interned {
    Staged staged;
    std::uint64_t charge;
  };

  // The interning and charge every added edge goes through.
  Interned intern_edge(std::string_view source, std::string_view target, std::string_view edge_type, double weight,
                       std::string_view valid_from, std::string_view valid_to);

  // Per interned number, whether the string is a node identifier.
  std::vector<bool> node_numbers() const;

  // A copy or a move starts without a view: the view borrows the strings of the
  // subgraph that built it.
  struct DenseCache {
    DenseCache() = default;
    DenseCache(const DenseCache&) {}
    DenseCache(DenseCache&&) noexcept {}
    DenseCache& operator=(const DenseCache&) {
      view.reset();
      return *this;
    }
    DenseCache& operator=(DenseCache&&) noexcept {
      view.reset();
      return *this;
    }
    std::mutex lock;
    std::unique_ptr<const dense::Dense> view;  // guarded by `lock` while shared; reset by every mutation
  };

  Nodes nodes_;
  AdjacencyMap out_;  // source -> edges leaving it
  AdjacencyMap in_;   // target -> edges entering it
  Interner interner_;
  std::vector<Staged> staged_;  // held by stage_edge until place_staged
  // Per string of an edge, the number interned last in that place: the hint of
  // Interner::intern_after. Numbers only, so a copy of the subgraph keeps valid ones.
  std::array<std::uint32_t, 5> last_numbers_{};
  mutable DenseCache dense_;
};

}  // namespace orlith::graph::subgraph
