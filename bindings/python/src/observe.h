// The observability classes: the writer's metrics (MetricsSnapshot, KindMetrics) and
// the reports of two maintenance commands (RebuildReport, CheckpointReport). Each
// holds a copy of its engine value and never refers back to the handle.
#pragma once

#include <pybind11/pybind11.h>

#include "connection/checkpoint.h"
#include "integrity/rebuild.h"
#include "metrics/metrics.h"

namespace orlith::py_binding::observe {

namespace py = pybind11;

struct PyRebuildReport {
  integrity::rebuild::RebuildReport value;
};

struct PyKindMetrics {
  metrics::KindSnapshot value;
};

struct PyMetricsSnapshot {
  metrics::MetricsSnapshot value;
};

struct PyCheckpointReport {
  connection::CheckpointReport value;
};

// Registers RebuildReport, KindMetrics, MetricsSnapshot, CheckpointReport and
// BUCKET_BOUNDS_MICROS, in that order.
void register_observe(py::module_& m);

}  // namespace orlith::py_binding::observe
