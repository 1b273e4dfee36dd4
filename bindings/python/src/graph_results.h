// The graph algorithms' results as Python containers, built straight from their dense-
// index forms with the C API (one fresh str per identifier, no intermediate identifier
// containers), and the community assignment argument read straight into one.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <pybind11/pybind11.h>

#include "graph/algorithms/structure.h"
#include "graph/dense.h"

namespace orlith::py_binding::graph {

namespace py = pybind11;

// list of list of str: the components in their order.
py::list component_lists(const orlith::graph::dense::Dense& dense,
                         const orlith::graph::algorithms::Components& components);
// set of str: the nodes at `indices`.
py::set label_set(const orlith::graph::dense::Dense& dense, std::span<const std::uint32_t> indices);
// dict {str: int}, one entry per node, in index (identifier) order.
py::dict community_dict(const orlith::graph::dense::Dense& dense,
                        std::span<const orlith::graph::algorithms::Community> communities);
// dict {str: float} of the finite distances, in index (identifier) order.
py::dict distance_dict(const orlith::graph::dense::Dense& dense, std::span<const double> distances);

// The `communities` argument of modularity, a dict {str: non-negative int}, as the
// community of each node; keys that are no node are ignored. Conversion errors name
// `communities` and come in the dict's order, the first one raised.
orlith::graph::algorithms::Assignment assignment_of(const orlith::graph::dense::Dense& dense,
                                                    const py::object& communities);

}  // namespace orlith::py_binding::graph
