// The history classes: MaterializedState (a reconstruction), ArchiveReport and
// RehydrateReport (what an archive session or a rehydration moved), ChainCheck (a
// comparison of snapshots with a fold), and the
// conversions of believed edges and as-of edge lists into tuples.
#pragma once

#include <vector>

#include <pybind11/pybind11.h>

#include "temporal/archive.h"
#include "temporal/chain_check.h"
#include "temporal/as_of.h"
#include "temporal/rehydrate.h"
#include "temporal/state.h"

namespace orlith::py_binding::temporal {

namespace py = pybind11;

struct PyMaterializedState {
  orlith::temporal::replay::MaterializedState value;
};

struct PyArchiveReport {
  orlith::temporal::archive::ArchiveReport value;
};

struct PyRehydrateReport {
  orlith::temporal::archive::RehydrateReport value;
};

struct PyChainCheck {
  orlith::temporal::replay::ChainCheck value;
};

// (source, target, edge type, valid from datetime, valid to datetime or None, lineage).
py::tuple belief_to_py(const orlith::temporal::replay::EdgeBelief& belief);
// (source, target, edge type, valid from datetime, valid to datetime or None).
py::tuple edge_to_py(const orlith::temporal::as_of::EdgeTuple& edge);
// A new list of converted beliefs or edges, in the engine's order. A stored instant
// that is not canonical raises, and nothing is returned.
py::list beliefs_to_py(const std::vector<orlith::temporal::replay::EdgeBelief>& beliefs);
py::list edges_to_py(const std::vector<orlith::temporal::as_of::EdgeTuple>& edges);

// Registers MaterializedState, ArchiveReport, RehydrateReport, ChainCheck and
// CHAIN_CHECK_SAMPLE_LIMIT, in that order.
void register_temporal(py::module_& m);

}  // namespace orlith::py_binding::temporal
