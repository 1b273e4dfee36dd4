// ReadPlan, the one result-side class that Python builds itself: which lineage, at
// which valid and recorded instants and how many rows an edge listing reads.
#pragma once

#include <pybind11/pybind11.h>

#include "plan/read_plan.h"

namespace orlith::py_binding::plan {

namespace py = pybind11;

struct PyReadPlan {
  orlith::plan::ReadPlan value;  // instants canonical, lineage name checked for form
};

// Registers ReadPlan.
void register_plan(py::module_& m);

}  // namespace orlith::py_binding::plan
