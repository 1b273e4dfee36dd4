// Lineage names from Python. A name is always bound, never spliced, so the rule is
// about readability: a trailing blank would make a second, append-only lineage that
// prints exactly like the first.
#pragma once

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "branch/branch.h"
#include "graph/lineage.h"

namespace orlith::py_binding::branch {

// The BranchId for `text` (UTF-8): 1 to 128 bytes, no control character (below
// U+0020, U+007F to U+009F), no Unicode whitespace at either end. Otherwise raises
// InvalidBranchIdError. Whether the lineage exists is the engine's question.
orlith::branch::BranchId branch_id(std::string text);

namespace py = pybind11;

struct PyBranch {
  orlith::branch::Branch value;
};

struct PyDivergence {
  orlith::branch::Divergence value;
};

// The lists the lineage reads hand out, in the engine's order; a stored instant that
// is not canonical raises (Branch getters convert on access, ancestry at once).
py::list branches_to_py(std::vector<orlith::branch::Branch> branches);
py::list divergences_to_py(std::vector<orlith::branch::Divergence> rows);
// Each step as (lineage, distance, cutoff datetime or None for the lineage itself).
py::list ancestry_to_py(const std::vector<orlith::graph::lineage::Ancestor>& steps);

// Registers Branch and Divergence, in that order.
void register_branch(py::module_& m);

}  // namespace orlith::py_binding::branch
