// The subgraph store: building it edge by edge, pruning what loading could not
// hydrate, and the queries the binding and the algorithms ask of it.
#include "graph/subgraph.h"

#include <algorithm>
#include <utility>

namespace orlith::graph::subgraph {

namespace {

// Charged per adjacency entry; every edge has two, one per direction.
constexpr std::uint64_t kEdgeRefBytes = 24;
// Added once per node on top of the byte lengths of its texts, in node_bytes.
constexpr std::uint64_t kNodeOverhead = 120;

// The span views the vector stored in the map, so it stays valid only until that list is changed;
// an id without a list gives an empty span.
std::span<const EdgeRef> list_of(const Subgraph::AdjacencyMap& adjacency, std::string_view id) {
  auto found = adjacency.find(id);
  if (found == adjacency.end()) return {};
  return found->second;
}

// Looks the key up first so that a known key costs no std::string. A load adds edges
// by source in order, so the last list is tried before a search.
std::vector<EdgeRef>& list_for(Subgraph::AdjacencyMap& adjacency, std::string_view id) {
  // The map is ordered, so rbegin is the greatest key. When edges arrive in ascending key order,
  // the key just used is the one asked for again.
  if (!adjacency.empty() && adjacency.rbegin()->first == id) return adjacency.rbegin()->second;
  auto found = adjacency.find(id);
  // A std::string is built only here, when the key is new.
  if (found == adjacency.end()) found = adjacency.emplace(std::string(id), std::vector<EdgeRef>{}).first;
  return found->second;
}

// Starting from -0.0 keeps the sum of nothing at -0.0, which callers can tell apart.
double weight_sum(std::span<const EdgeRef> edges) {
  double sum = -0.0;
  for (const EdgeRef& edge : edges) sum += edge.weight;
  return sum;
}

// A list whose key is not a node is dropped whole. Any other list loses the entries whose other
// endpoint is not a node. Lists that end up empty are removed.
void prune(Subgraph::AdjacencyMap& adjacency, const Subgraph::Nodes& nodes, const std::vector<bool>& is_node) {
  for (auto entry = adjacency.begin(); entry != adjacency.end();) {
    auto& edges = entry->second;
    const bool key_is_node = nodes.contains(entry->first);
    // erase_if keeps the relative order of the entries that remain.
    if (key_is_node) std::erase_if(edges, [&](const EdgeRef& edge) { return !is_node[edge.other]; });
    if (!key_is_node || edges.empty()) {
      // erase returns the following entry, so the loop goes on without using an invalidated
      // iterator.
      entry = adjacency.erase(entry);
    } else {
      ++entry;
    }
  }
}

// Appends each edge to the list of its key (`key_of`), in the order given. The distinct
// keys are put in identifier order first, so each list is found or made once, and with
// a hint that makes each insertion into a map of earlier keys constant time.
template <class KeyOf, class EntryOf>
void place(Subgraph::AdjacencyMap& adjacency, const Interner& interner, std::size_t count, KeyOf key_of,
           EntryOf entry_of) {
  // per_key counts entries per interned number, and the first count marks a distinct key. For
  // example, keys 3, 1, 3 give keys = [3, 1], per_key[3] = 2 and per_key[1] = 1.
  std::vector<std::uint32_t> per_key(interner.size(), 0);
  std::vector<std::uint32_t> keys;
  for (std::size_t e = 0; e < count; ++e) {
    if (per_key[key_of(e)]++ == 0) keys.push_back(key_of(e));
  }
  // Numbers follow interning order, but the map is ordered by text, so the keys are sorted by
  // their strings.
  std::sort(keys.begin(), keys.end(),
            [&](std::uint32_t a, std::uint32_t b) { return interner.text(a) < interner.text(b); });
  std::vector<std::vector<EdgeRef>*> lists(interner.size(), nullptr);
  for (std::uint32_t key : keys) {
    // With ascending keys, end() is the right hint for any key greater than every existing one. An
    // existing key keeps its list, and the new entries go after its old ones.
    auto& list = adjacency.try_emplace(adjacency.end(), interner.text(key))->second;
    list.reserve(list.size() + per_key[key]);
    // std::map never moves its values on insertion, so these pointers stay valid while later keys
    // are added.
    lists[key] = &list;
  }
  // This second pass in staging order keeps the staged order within each list.
  for (std::size_t e = 0; e < count; ++e) lists[key_of(e)]->push_back(entry_of(e));
}

// Returns false at the first key that is not a node, or at the first entry whose other endpoint is
// not one.
bool adjacency_closed(const Subgraph::AdjacencyMap& adjacency, const Subgraph::Nodes& nodes,
                      const std::vector<bool>& is_node) {
  for (const auto& [id, edges] : adjacency) {
    if (!nodes.contains(id)) return false;
    for (const EdgeRef& edge : edges) {
      if (!is_node[edge.other]) return false;
    }
  }
  return true;
}

}  // namespace

Subgraph::Interned Subgraph::intern_edge(std::string_view source, std::string_view target,
                                         std::string_view edge_type, double weight, std::string_view valid_from,
                                         std::string_view valid_to) {
  // The view is reset before anything changes, because it borrows this subgraph's strings.
  dense_.view.reset();
  auto& last = last_numbers_;
  // Each of the five positions has its own slot in last_numbers_, so sources are hinted with
  // sources, targets with targets, and so on.
  const auto from = interner_.intern_after(source, last[0]);
  const auto to = interner_.intern_after(target, last[1]);
  const auto type = interner_.intern_after(edge_type, last[2]);
  const auto start = interner_.intern_after(valid_from, last[3]);
  const auto end = interner_.intern_after(valid_to, last[4]);
  // The 48 bytes pay for the two adjacency entries. The in entry is the same EdgeRef with `other`
  // set to the source.
  return {{from.number, EdgeRef{weight, to.number, type.number, start.number, end.number}},
          from.charge + to.charge + type.charge + start.charge + end.charge + 2 * kEdgeRefBytes};
}

std::uint64_t Subgraph::add_edge(std::string_view source, std::string_view target, std::string_view edge_type,
                                 double weight, std::string_view valid_from, std::string_view valid_to) {
  const Interned edge = intern_edge(source, target, edge_type, weight, valid_from, valid_to);
  EdgeRef backward = edge.staged.forward;
  backward.other = edge.staged.source;
  // out_ is keyed by the source text and in_ by the target text, so the two lookups usually find
  // different lists.
  list_for(out_, source).push_back(edge.staged.forward);
  list_for(in_, target).push_back(backward);
  return edge.charge;
}

std::uint64_t Subgraph::stage_edge(std::string_view source, std::string_view target, std::string_view edge_type,
                                    double weight, std::string_view valid_from, std::string_view valid_to) {
  const Interned edge = intern_edge(source, target, edge_type, weight, valid_from, valid_to);
  staged_.push_back(edge.staged);
  return edge.charge;
}

void Subgraph::place_staged() {
  dense_.view.reset();
  place(
      out_, interner_, staged_.size(), [&](std::size_t e) { return staged_[e].source; },
      [&](std::size_t e) { return staged_[e].forward; });
  // The in lists are keyed by the target, which is the forward entry's `other`.
  place(
      in_, interner_, staged_.size(), [&](std::size_t e) { return staged_[e].forward.other; },
      [&](std::size_t e) {
        EdgeRef backward = staged_[e].forward;
        backward.other = staged_[e].source;
        return backward;
      });
  staged_.clear();
  // The staging buffer can be as large as the load, so its capacity is released as well.
  staged_.shrink_to_fit();
}

std::uint64_t Subgraph::node_bytes(std::string_view id, const NodeData& node) {
  std::uint64_t bytes = id.size() + node.title.size() + node.valid_from.size() + node.valid_to.size();
  if (node.content) bytes += node.content->size();
  if (node.embedding_model) bytes += node.embedding_model->size();
  return bytes + kNodeOverhead;
}

void Subgraph::insert_node(std::string id, NodeData node) {
  dense_.view.reset();
  // A node that is already present has its data replaced, not merged.
  nodes_.insert_or_assign(std::move(id), std::move(node));
}

const dense::Dense& Subgraph::dense() const& {
  // The lock lets only one caller build the view; the others wait and then get the same one. The
  // reference stays valid until a mutation resets the view.
  std::lock_guard guard(dense_.lock);
  if (!dense_.view) dense_.view = std::make_unique<const dense::Dense>(dense::build(*this));
  return *dense_.view;
}

std::vector<bool> Subgraph::node_numbers() const {
  // A node identifier that was never interned has no number and is skipped. Such a node has no
  // edges and so cannot be any entry's endpoint.
  std::vector<bool> is_node(interner_.size(), false);
  for (const auto& entry : nodes_) {
    if (auto number = interner_.find(entry.first)) is_node[*number] = true;
  }
  return is_node;
}

void Subgraph::drop_dangling_adjacency() {
  dense_.view.reset();
  // Computed once and shared by both prunes.
  const std::vector<bool> is_node = node_numbers();
  prune(out_, nodes_, is_node);
  prune(in_, nodes_, is_node);
}

const NodeData* Subgraph::node(std::string_view id) const {
  auto found = nodes_.find(id);
  return found == nodes_.end() ? nullptr : &found->second;
}

std::span<const EdgeRef> Subgraph::out_edges(std::string_view id) const { return list_of(out_, id); }

std::span<const EdgeRef> Subgraph::in_edges(std::string_view id) const { return list_of(in_, id); }

// A self-loop is in both the out and in lists of its node, so it counts twice.
std::size_t Subgraph::degree(std::string_view id) const { return out_edges(id).size() + in_edges(id).size(); }

double Subgraph::weighted_degree(std::string_view id) const {
  // -0.0 plus -0.0 stays -0.0, but a single edge of weight 0.0 makes the result +0.0. This is how
  // a zero-weight node can be told apart from one without edges.
  return weight_sum(out_edges(id)) + weight_sum(in_edges(id));
}

std::size_t Subgraph::edge_count() const {
  // Each edge has exactly one out entry, so only out_ is counted.
  std::size_t count = 0;
  for (const auto& entry : out_) count += entry.second.size();
  return count;
}

double Subgraph::total_weight() const {
  double sum = -0.0;
  for (const auto& entry : out_) {
    for (const EdgeRef& edge : entry.second) sum += edge.weight;
  }
  return sum;
}

std::uint64_t Subgraph::estimated_bytes() const {
  // The total is recomputed from the current contents, so pruned entries no longer count here,
  // unlike in the load's running budget.
  std::uint64_t bytes = interner_.bytes();
  for (const auto& [id, node] : nodes_) bytes += node_bytes(id, node);
  for (const auto& entry : out_) bytes += kEdgeRefBytes * entry.second.size();
  for (const auto& entry : in_) bytes += kEdgeRefBytes * entry.second.size();
  return bytes;
}

bool Subgraph::is_closed() const {
  const std::vector<bool> is_node = node_numbers();
  return adjacency_closed(out_, nodes_, is_node) && adjacency_closed(in_, nodes_, is_node);
}

}  // namespace orlith::graph::subgraph
