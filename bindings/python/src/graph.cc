// Subgraph and its node, adjacency-entry and concept-text classes. The algorithms run
// on the engine value with the interpreter lock released, except A* with a Python
// heuristic, where every estimate is a Python call.
#include "graph.h"

#include <cmath>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "args.h"
#include "classes.h"
#include "graph/algorithms/paths.h"
#include "graph/algorithms/structure.h"
#include "graph_results.h"
#include "module.h"
#include "runtime.h"
#include "timestamps.h"
#include "util/display.h"

namespace orlith::py_binding::graph {
namespace {

namespace algo = orlith::graph::algorithms;
using orlith::graph::subgraph::EdgeRef;
using orlith::graph::subgraph::Subgraph;
using util::display::plain_float;
using util::display::quote;

// The refusal message for a heuristic's non-finite answer; its three placeholders take the quoted
// node, the quoted target and the returned value as plain_float prints it.
constexpr const char* kHeuristicRefusal =
    "heuristic({}, {}) returned {}; it must be a finite number. A NaN makes the priority queue's ordering "
    "incoherent, and an infinite estimate is never admissible.";

// Makes a new list of new EdgeRef objects on every call, so two calls never share objects. Each
// entry goes through PyEdgeRef::resolve, which raises an internal error for an entry whose string
// index lies outside the graph's interner.
py::list edge_list(const Subgraph& graph, std::span<const EdgeRef> entries) {
  py::list out;
  for (const EdgeRef& entry : entries) out.append(py::cast(PyEdgeRef::resolve(graph, entry)));
  return out;
}

// Keys whose entry list is empty are skipped, so a node with no edges in that direction has no key
// at all. It does not map to an empty list.
py::dict adjacency_dict(const Subgraph& graph, const Subgraph::AdjacencyMap& adjacency) {
  py::dict out;
  for (const auto& [key, entries] : adjacency) {
    if (entries.empty()) continue;
    out[text(key)] = edge_list(graph, entries);
  }
  return out;
}

// No path becomes None. A found path becomes the tuple (cost, [ids]), with the ids in the order
// the engine put them in found->path.
py::object astar_result(std::optional<algo::PathFound> found) {
  if (!found) return py::none();
  py::list path;
  for (const std::string& id : found->path) path.append(text(id));
  return py::make_tuple(found->cost, path);
}

// A* under a Python heuristic, the interpreter lock held throughout. The first failure
// of the heuristic is kept and raised once the search is over; from then on every
// estimate is 0.0 without calling Python again.
py::object astar_with(const Subgraph& graph, const std::string& start, const std::string& goal,
                      const py::object& heuristic) {
  // Holds the first Python error the heuristic raised. The estimate lambda captures it by
  // reference, so after algo::astar returns this function can see whether a failure happened.
  std::optional<py::error_already_set> failure;
  algo::Heuristic estimate = [&](std::string_view node, std::string_view target) -> double {
    // Once a failure is kept, later estimates skip Python entirely. The search runs to its end on
    // zero estimates, and its result is thrown away at the rethrow below.
    if (failure) return 0.0;
    try {
      py::object answer = heuristic(text(node), text(target));
      // PyFloat_AsDouble also converts objects that are not floats, such as ints. It returns -1.0
      // on failure, and -1.0 is also a legitimate answer, so PyErr_Occurred is what tells them
      // apart. For example, a returned "x" leaves a TypeError set, which is rethrown here as
      // error_already_set.
      const double d = PyFloat_AsDouble(answer.ptr());
      if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      // NaN, inf and -inf are refused, while any finite value passes, including a negative one.
      // The ValueError is set in Python's error indicator first, so the error_already_set thrown
      // next carries it.
      if (!std::isfinite(d)) {
        const std::string refusal = fmt::format(kHeuristicRefusal, quote(node), quote(target), plain_float(d));
        PyErr_SetString(PyExc_ValueError, refusal.c_str());
        throw py::error_already_set();
      }
      return d;
    } catch (py::error_already_set& e) {
      failure.emplace(std::move(e));
      return 0.0;
    }
  };
  auto found = algo::astar(graph, start, goal, estimate);
  // The kept error wins over any path found, so a failing heuristic always raises and never
  // returns a result.
  if (failure) throw std::move(*failure);
  return astar_result(std::move(found));
}

void register_node_attributes(py::module_& m) {
  // py::is_final stops Python code from subclassing NodeAttributes; the other three classes here
  // are final too.
  py::class_<PyNodeAttributes> cls(
      m, "NodeAttributes",
      "One concept's text as a traversal or a reconstruction produced it: `id`, `title`, `content` (always "
      "present, possibly empty) and `embedding_model`. It carries no interval.",
      py::is_final());
  cls.def_property_readonly("id", [](const PyNodeAttributes& a) { return text(a.value.id); },
                            "The concept's identifier.");
  cls.def_property_readonly("title", [](const PyNodeAttributes& a) { return text(a.value.title); },
                            "The concept's title.");
  cls.def_property_readonly("content", [](const PyNodeAttributes& a) { return text(a.value.content); },
                            "The concept's text, possibly empty.");
  cls.def_property_readonly("embedding_model",
                            [](const PyNodeAttributes& a) { return optional_text(a.value.embedding_model); },
                            "The model of the concept's embedding, or None.");
  cls.def("__repr__", [](const PyNodeAttributes& a) {
    return fmt::format("<orlith.NodeAttributes id={} title={}>", quote(a.value.id), quote(a.value.title));
  });
  def_equality(cls);
  register_name(m, "NodeAttributes", cls);
}

void register_node_data(py::module_& m) {
  // NodeData wraps an engine node by value. Each property builds a new Python object on every
  // access instead of caching one.
  py::class_<PyNodeData> cls(
      m, "NodeData",
      "One hydrated concept of a Subgraph. `content` is None when the load did not ask for content (an empty "
      "text stays \"\"); `valid_to` is None for an open interval.",
      py::is_final());
  cls.def_property_readonly("title", [](const PyNodeData& n) { return text(n.value.title); },
                            "The concept's title.");
  cls.def_property_readonly("content", [](const PyNodeData& n) { return optional_text(n.value.content); },
                            "The concept's text, or None when the load did not ask for content.");
  cls.def_property_readonly("embedding_model",
                            [](const PyNodeData& n) { return optional_text(n.value.embedding_model); },
                            "The model of the concept's embedding, or None.");
  cls.def_property_readonly("valid_from",
                            [](const PyNodeData& n) { return timestamps::from_canonical(n.value.valid_from); },
                            "The start of the valid interval, an aware UTC datetime.");
  cls.def_property_readonly("valid_to",
                            [](const PyNodeData& n) { return timestamps::from_canonical(n.value.valid_to); },
                            "The end of the valid interval, or None when it is open.");
  cls.def("__repr__",
          [](const PyNodeData& n) { return fmt::format("<orlith.NodeData title={}>", quote(n.value.title)); });
  def_equality(cls);
  register_name(m, "NodeData", cls);
}

void register_edge_ref(py::module_& m) {
  // EdgeRef holds text already resolved from the graph's interner, so it needs no reference to its
  // Subgraph once made.
  py::class_<PyEdgeRef> cls(
      m, "EdgeRef",
      "One adjacency entry of a Subgraph: `node` is the other end (the target in out_edges, the source in "
      "in_edges); `valid_to` is None for an open interval.",
      py::is_final());
  cls.def_property_readonly("node", [](const PyEdgeRef& e) { return text(e.value.node); },
                            "The other end: the target in out_edges, the source in in_edges.");
  cls.def_property_readonly("edge_type", [](const PyEdgeRef& e) { return text(e.value.edge_type); },
                            "The edge type.");
  cls.def_property_readonly("weight", [](const PyEdgeRef& e) { return e.value.weight; },
                            "The edge weight.");
  cls.def_property_readonly("valid_from",
                            [](const PyEdgeRef& e) { return timestamps::from_canonical(e.value.valid_from); },
                            "The start of the valid interval, an aware UTC datetime.");
  cls.def_property_readonly("valid_to",
                            [](const PyEdgeRef& e) { return timestamps::from_canonical(e.value.valid_to); },
                            "The end of the valid interval, or None when it is open.");
  cls.def("__repr__", [](const PyEdgeRef& e) {
    return fmt::format("<orlith.EdgeRef node={} type={} weight={}>", quote(e.value.node), quote(e.value.edge_type),
                       plain_float(e.value.weight));
  });
  def_equality(cls);
  register_name(m, "EdgeRef", cls);
}

void register_subgraph(py::module_& m) {
  // Each method reads only g.value. The algorithm methods below release the interpreter lock
  // around engine work and take it back before building Python results.
  py::class_<PySubgraph> cls(
      m, "Subgraph",
      "A loaded neighbourhood: its hydrated nodes by identifier and its edges by source and by target. It never "
      "changes and never touches the Database that loaded it, so it stays usable after close(). Edge weights "
      "are costs in the path searches.",
      py::is_final());
  cls.def(
      "out_edges",
      [](const PySubgraph& g, const StrArg& node) {
        // arg_str converts the argument while the interpreter lock is held. A node that is not in
        // the graph gives an empty span and so an empty list.
        return edge_list(g.value, g.value.out_edges(arg_str(node, "node")));
      },
      py::arg("node"),
      "out_edges($self, node)\n--\n\n"
      "The edges leaving `node` as new EdgeRef objects in stored order; empty for a node without any or not in "
      "the graph.");
  cls.def(
      "in_edges",
      [](const PySubgraph& g, const StrArg& node) {
        return edge_list(g.value, g.value.in_edges(arg_str(node, "node")));
      },
      py::arg("node"),
      "in_edges($self, node)\n--\n\n"
      "The edges entering `node`; each entry's `node` is the source.");
  cls.def(
      "degree", [](const PySubgraph& g, const StrArg& node) { return g.value.degree(arg_str(node, "node")); },
      py::arg("node"),
      "degree($self, node)\n--\n\n"
      "Outgoing plus incoming entries of `node` (a self-loop counts twice); 0 for a node not in the graph.");
  cls.def(
      "weighted_degree",
      [](const PySubgraph& g, const StrArg& node) { return g.value.weighted_degree(arg_str(node, "node")); },
      py::arg("node"),
      "weighted_degree($self, node)\n--\n\n"
      "The summed weights of the node's outgoing and incoming entries; 0.0 for a node not in the graph.");
  cls.def(
      "total_weight", [](const PySubgraph& g) { return g.value.total_weight(); },
      "total_weight($self)\n--\n\n"
      "The sum of all edge weights, each edge once.");
  cls.def(
      "edge_count", [](const PySubgraph& g) { return g.value.edge_count(); },
      "edge_count($self)\n--\n\n"
      "The number of edges, each once.");
  cls.def(
      "estimated_bytes", [](const PySubgraph& g) { return g.value.estimated_bytes(); },
      "estimated_bytes($self)\n--\n\n"
      "The payload estimate the load's byte budget was checked against. It walks the whole graph: call it "
      "once, not in a loop.");
  cls.def(
      "is_closed", [](const PySubgraph& g) { return g.value.is_closed(); },
      "is_closed($self)\n--\n\n"
      "Whether every edge's endpoints are nodes of the graph (true for every loaded graph).");
  cls.def(
      "node",
      [](const PySubgraph& g, const StrArg& node) -> py::object {
        // node() returns a pointer into the graph, and a null pointer means the identifier is
        // absent. The PyNodeData built from *data is a copy, so the Python object does not point
        // into the graph.
        const auto* data = g.value.node(arg_str(node, "node"));
        if (data == nullptr) return py::none();
        return py::cast(PyNodeData{*data});
      },
      py::arg("node"),
      "node($self, node)\n--\n\n"
      "A new NodeData copy of `node`, or None when it is not in the graph.");
  cls.def(
      "to_dict",
      [](const PySubgraph& g) {
        // Every NodeData and EdgeRef in the result is newly built. The whole graph is copied into
        // Python objects in one call.
        py::dict nodes;
        for (const auto& [id, data] : g.value.nodes()) nodes[text(id)] = py::cast(PyNodeData{data});
        py::dict out;
        out["nodes"] = std::move(nodes);
        out["out_adj"] = adjacency_dict(g.value, g.value.out_adjacency());
        out["in_adj"] = adjacency_dict(g.value, g.value.in_adjacency());
        return out;
      },
      "to_dict($self)\n--\n\n"
      "The whole graph as new Python objects: {'nodes': {id: NodeData}, 'out_adj': {source: [EdgeRef]}, "
      "'in_adj': {target: [EdgeRef]}}, keys in ascending identifier order.");
  cls.def(
      "dijkstra",
      [](const PySubgraph& g, const StrArg& start) {
        // The start identifier is copied into a std::string while the lock is held, because
        // converting the argument reads a Python object.
        const std::string from = arg_str(start, "start");
        std::optional<std::vector<double>> distances;
        const orlith::graph::dense::Dense* dense = nullptr;
        {
          // The lock is released for dense(), which may do real work, and for the search. It is
          // taken back when `released` leaves the block, before distance_dict builds Python
          // objects. `dense` points into g.value, so it stays valid after the block.
          runtime::ReleasedLock released;
          dense = &g.value.dense();
          // index_of gives nothing for a start that is not in the graph, so `distances` stays
          // empty and the caller receives an empty dict. No error is raised.
          if (auto source = dense->index_of(from)) distances = algo::dijkstra_indices(*dense, *source);
        }
        if (!distances) return py::dict();
        return distance_dict(*dense, *distances);
      },
      py::arg("start"),
      "dijkstra($self, start)\n--\n\n"
      "{node: distance} for every node reachable from `start` along edge direction, weights as costs, in "
      "ascending identifier order; empty when `start` is not in the graph.");
  cls.def(
      "astar",
      [](const PySubgraph& g, const StrArg& start, const StrArg& goal,
         const Typed<"collections.abc.Callable[[str, str], float] | None">& heuristic) -> py::object {
        const std::string from = arg_str(start, "start");
        const std::string to = arg_str(goal, "goal");
        // A Python heuristic needs the interpreter lock for every estimate, so that path keeps the
        // lock and never reaches the released block.
        if (!heuristic.is_none()) return astar_with(g.value, from, to, heuristic);
        std::optional<algo::PathFound> found;
        {
          runtime::ReleasedLock released;
          // With a constant 0.0 estimate, A* orders its queue by cost so far alone, the same as
          // Dijkstra, so the cost returned is the cheapest.
          found = algo::astar(g.value, from, to, [](std::string_view, std::string_view) { return 0.0; });
        }
        return astar_result(std::move(found));
      },
      py::arg("start"), py::arg("goal"), py::arg("heuristic") = py::none(),
      "astar($self, start, goal, heuristic=None)\n--\n\n"
      "(cost, path) of a cheapest path from `start` to `goal`, both ends in the path, or None when either is "
      "not in the graph or `goal` is unreachable.\n\n"
      "`heuristic(node, goal)` estimates the remaining cost and must be a pure function returning a finite "
      "number that never overestimates; an overestimate is not detected and gives a path that need not be the "
      "cheapest. With a heuristic the interpreter lock is held for the whole search; its first failure is "
      "raised when the search ends.");
  cls.def(
      "scc",
      [](const PySubgraph& g) {
        // The components are computed as dense indices without the lock. component_lists turns
        // them into identifier lists once the lock is back.
        algo::Components components;
        const orlith::graph::dense::Dense* dense = nullptr;
        {
          runtime::ReleasedLock released;
          dense = &g.value.dense();
          components = algo::scc_indices(*dense);
        }
        return component_lists(*dense, components);
      },
      "scc($self)\n--\n\n"
      "The strongly connected components, each in ascending identifier order, ordered by their smallest member.");
  cls.def(
      "k_core",
      [](const PySubgraph& g, const IntArg& k) {
        // k is converted to an unsigned 64-bit order before the lock is released. Any conversion
        // failure raises there, under the lock.
        const std::uint64_t order = arg_u64(k, "k");
        std::vector<std::uint32_t> core;
        const orlith::graph::dense::Dense* dense = nullptr;
        {
          runtime::ReleasedLock released;
          dense = &g.value.dense();
          core = algo::k_core_indices(*dense, order);
        }
        return label_set(*dense, core);
      },
      py::arg("k"),
      "k_core($self, k)\n--\n\n"
      "The nodes of the k-core: those keeping at least `k` incident edges, directions ignored, once the nodes "
      "below `k` are peeled away.");
  cls.def(
      "modularity",
      [](const PySubgraph& g, const Typed<"dict[str, int]">& communities) {
        // The lock changes three times here. It is released to get the dense form, held while
        // assignment_of reads the Python dict, then released again for the computation. The
        // returned double is converted to Python only after `released` is destroyed, so the
        // conversion runs under the lock.
        const orlith::graph::dense::Dense* dense = nullptr;
        {
          runtime::ReleasedLock released;
          dense = &g.value.dense();
        }
        const algo::Assignment assignment = assignment_of(*dense, communities);
        runtime::ReleasedLock released;
        return algo::modularity_indices(*dense, assignment);
      },
      py::arg("communities"),
      "modularity($self, communities)\n--\n\n"
      "The modularity of `communities`, a dict {node: community number}; nodes missing from it belong to no "
      "community.");
  cls.def(
      "louvain",
      [](const PySubgraph& g) {
        // Community numbers come from the engine as labels. community_dict maps them back to
        // identifiers under the lock.
        std::vector<algo::Community> communities;
        const orlith::graph::dense::Dense* dense = nullptr;
        {
          runtime::ReleasedLock released;
          dense = &g.value.dense();
          communities = algo::louvain_indices(*dense);
        }
        return community_dict(*dense, communities);
      },
      "louvain($self)\n--\n\n"
      "{node: community number} in ascending identifier order. The numbers are labels only: compare two runs "
      "by their partitions.");
  // Counts nodes only; edge_count gives the edges.
  cls.def("__len__", [](const PySubgraph& g) { return g.value.node_count(); });
  cls.def("__contains__",
          [](const PySubgraph& g, const StrArg& node) { return g.value.contains_node(arg_str(node, "node")); });
  // The identifiers are copied into a list before the iterator is made, so iterating works over
  // that snapshot and not over the graph itself.
  cls.def("__iter__", [](const PySubgraph& g) {
    py::list ids;
    for (const auto& entry : g.value.nodes()) ids.append(text(entry.first));
    return py::iter(ids);
  });
  // Both counts are computed on every repr call.
  cls.def("__repr__", [](const PySubgraph& g) {
    return fmt::format("<orlith.Subgraph nodes={} edges={}>", g.value.node_count(), g.value.edge_count());
  });
  register_name(m, "Subgraph", cls);
}

// Maps the binding's three attribute modes one to one onto the engine's, in the same order.
orlith::graph::builder::AttributeMode engine_mode(values::AttributeMode mode) {
  using Engine = orlith::graph::builder::AttributeMode;
  switch (mode) {
    case values::AttributeMode::Current:
      return Engine::Current;
    case values::AttributeMode::AtTime:
      return Engine::AtTime;
    case values::AttributeMode::Omit:
      return Engine::Omit;
  }
  // A value outside the three listed modes, such as one made by a cast, falls through to Current.
  return Engine::Current;  // unreachable: every mode is listed
}

}  // namespace

// All four indices are checked before any text is read, so a bad entry raises without building a
// half-resolved EdgeRef. For example, index 12 in a table of 10 raises "adjacency entry names
// string 12 of 10".
PyEdgeRef PyEdgeRef::resolve(const Subgraph& graph, const EdgeRef& entry) {
  const auto& table = graph.interner();
  for (std::uint32_t index : {entry.other, entry.edge_type, entry.valid_from, entry.valid_to}) {
    if (index >= table.size()) {
      raise_internal(fmt::format("adjacency entry names string {} of {}", index, table.size()));
    }
  }
  return PyEdgeRef{{graph.text(entry.other), graph.text(entry.edge_type), entry.weight, graph.text(entry.valid_from),
                    graph.text(entry.valid_to)}};
}

// Builds a traversal whose start, depth and minimum weight are always set. Each optional setting
// is applied only when it is given.
orlith::graph::builder::TraversalBuilder builder(std::string start, std::uint64_t max_depth,
                                                 std::optional<std::vector<std::string>> edge_types,
                                                 std::optional<values::AttributeMode> attribute_mode,
                                                 double min_weight, std::optional<std::string> as_of_valid,
                                                 std::optional<std::string> as_of_recorded,
                                                 std::optional<std::string> branch,
                                                 std::optional<std::uint64_t> limit) {
  using orlith::graph::builder::TraversalBuilder;
  // Every setter takes the builder as an rvalue and returns a new one, so `walk` is moved and then
  // reassigned at each step. When a setting is absent, the engine's default for it stays in place.
  TraversalBuilder walk(std::move(start), max_depth, min_weight);
  if (limit) walk = std::move(walk).limit(*limit);
  if (edge_types) walk = std::move(walk).edge_types(std::move(*edge_types));
  if (attribute_mode) walk = std::move(walk).attribute_mode(engine_mode(*attribute_mode));
  if (as_of_valid) walk = std::move(walk).as_of_valid(std::move(*as_of_valid));
  if (as_of_recorded) walk = std::move(walk).as_of_recorded(std::move(*as_of_recorded));
  if (branch) walk = std::move(walk).branch(std::move(*branch));
  return walk;
}

// The Subgraph is moved into the Python-owned wrapper, so the caller's value is left moved-from.
py::object wrap_subgraph(Subgraph graph) { return py::cast(PySubgraph{std::move(graph)}); }

// The attributes are moved into the wrapper, in the same way as wrap_subgraph.
py::object wrap_node_attributes(orlith::temporal::as_of::NodeAttributes attributes) {
  return py::cast(PyNodeAttributes{std::move(attributes)});
}

// Registers the three element classes first and then Subgraph, whose methods return NodeData and
// EdgeRef objects.
void register_graph(py::module_& m) {
  register_node_attributes(m);
  register_node_data(m);
  register_edge_ref(m);
  register_subgraph(m);
}

}  // namespace orlith::py_binding::graph
