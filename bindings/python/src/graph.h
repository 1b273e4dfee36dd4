// The classes in which graph reads come back: Subgraph, a loaded neighbourhood that
// the graph algorithms run on, and NodeData, EdgeRef and NodeAttributes, the node, the
// adjacency entry and the concept text it hands out. Instances never change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "graph/builder.h"
#include "graph/subgraph.h"
#include "temporal/node_attributes.h"
#include "values.h"

namespace orlith::py_binding::graph {

namespace py = pybind11;

struct PyNodeData {
  orlith::graph::subgraph::NodeData value;
};

struct PyNodeAttributes {
  orlith::temporal::as_of::NodeAttributes value;
};

// An adjacency entry with its strings resolved out of the subgraph's table.
struct PyEdgeRef {
  struct Value {
    std::string node;  // the target in an out list, the source in an in list
    std::string edge_type;
    double weight = 0.0;
    std::string valid_from;
    std::string valid_to;
    bool operator==(const Value&) const = default;  // weights as floats: NaN never equal
  };
  Value value;

  // Copies the entry's four strings out of `graph`'s table. An index outside the table
  // cannot come from a loaded subgraph; it raises the internal failure.
  static PyEdgeRef resolve(const orlith::graph::subgraph::Subgraph& graph,
                           const orlith::graph::subgraph::EdgeRef& entry);
};

// Owns the engine value; nothing is converted until a method asks.
struct PySubgraph {
  orlith::graph::subgraph::Subgraph value;
};

// The engine's walk request from the read methods' already converted arguments: the
// request's defaults (content not requested), then start, max_depth and min_weight,
// the limit, the edge types (an empty list meaning every type), the mode and the
// three texts, each only when given. Validates nothing and cannot fail.
orlith::graph::builder::TraversalBuilder builder(std::string start, std::uint64_t max_depth,
                                                 std::optional<std::vector<std::string>> edge_types,
                                                 std::optional<values::AttributeMode> attribute_mode,
                                                 double min_weight, std::optional<std::string> as_of_valid,
                                                 std::optional<std::string> as_of_recorded,
                                                 std::optional<std::string> branch,
                                                 std::optional<std::uint64_t> limit);

// The Python objects Database methods hand out (the interpreter lock held).
py::object wrap_subgraph(orlith::graph::subgraph::Subgraph graph);
py::object wrap_node_attributes(orlith::temporal::as_of::NodeAttributes attributes);

// Registers NodeAttributes, NodeData, EdgeRef and Subgraph, in that order.
void register_graph(py::module_& m);

}  // namespace orlith::py_binding::graph
