// The metrics and maintenance-report classes. Kinds are shown by the system's own
// names ("assert_edge"), spans as timedelta.
#include "observe.h"

#include <fmt/format.h>

#include "args.h"
#include "classes.h"
#include "module.h"
#include "timestamps.h"

namespace orlith::py_binding::observe {
namespace {

// Converts the engine's name for a kind to a Python str, so `KindMetrics.kind` and the first
// element of `MetricsSnapshot.longest` show the same string for the same kind.
py::str kind_name(metrics::CommandKind kind) { return text(metrics::name(kind)); }

// Wraps each snapshot entry in a new KindMetrics and keeps the order it was given, so whatever
// order violations() or exempt_costs() promise comes from the engine's lists, not from here.
py::list kind_list(const std::vector<metrics::KindSnapshot>& kinds) {
  py::list out;
  for (const auto& kind : kinds) out.append(py::cast(PyKindMetrics{kind}));
  return out;
}

// The class is final and has only read-only properties; the repr shows both fields, and equality
// comes from def_equality.
void register_rebuild_report(py::module_& m) {
  py::class_<PyRebuildReport> cls(m, "RebuildReport",
                                  "What a rebuild of `links_current` did, and what it left behind.", py::is_final());
  cls.def_property_readonly("rows_rebuilt", [](const PyRebuildReport& r) { return r.value.rows_rebuilt; },
                            "Rows written into `links_current`.");
  cls.def_property_readonly(
      "drift_after", [](const PyRebuildReport& r) { return r.value.drift_after; },
      "Drift measured after the rebuild; 0 is the success condition. Non-zero drift does not mean rows were "
      "missed: the rebuild reprojects from `links`, so residual drift means the projection and the audit "
      "disagree about current belief.");
  // For 120 rows and no drift this gives "<orlith.RebuildReport rows=120 drift_after=0>".
  cls.def("__repr__", [](const PyRebuildReport& r) {
    return fmt::format("<orlith.RebuildReport rows={} drift_after={}>", r.value.rows_rebuilt, r.value.drift_after);
  });
  def_equality(cls);
  register_name(m, "RebuildReport", cls);
}

void register_kind_metrics(py::module_& m) {
  py::class_<PyKindMetrics> cls(m, "KindMetrics",
                                "One command kind's hold-time statistics. `buckets` counts turns by length, one "
                                "count per bound of BUCKET_BOUNDS_MICROS plus a final overflow bucket.",
                                py::is_final());
  cls.def_property_readonly("kind", [](const PyKindMetrics& k) { return kind_name(k.value.kind); },
                            "The command kind, as the system's own name for it.");
  cls.def_property_readonly("turns", [](const PyKindMetrics& k) { return k.value.turns; },
                            "How many times the actor took the write connection for this kind.");
  cls.def_property_readonly("over_budget", [](const PyKindMetrics& k) { return k.value.over_budget; },
                            "Of those, how many exceeded this kind's budget.");
  // Durations go through timestamps::to_timedelta, as `longest` does below, so Python sees
  // timedelta values rather than integer microseconds.
  cls.def_property_readonly("mean", [](const PyKindMetrics& k) { return timestamps::to_timedelta(k.value.mean); },
                            "The mean hold, whole microseconds.");
  cls.def_property_readonly("longest",
                            [](const PyKindMetrics& k) { return timestamps::to_timedelta(k.value.longest); },
                            "The longest hold.");
  cls.def_property_readonly(
      "buckets",
      [](const PyKindMetrics& k) {
        // A new list is built on every access, so a caller who changes the returned list leaves
        // the snapshot and later reads of `buckets` as they were.
        py::list out;
        for (std::uint64_t count : k.value.buckets) out.append(count);
        return out;
      },
      "Ten counts: turns up to each bound of BUCKET_BOUNDS_MICROS, then the longer ones. The edges are fixed so "
      "that histograms of different builds compare.");
  cls.def("__repr__", [](const PyKindMetrics& k) {
    return fmt::format("<orlith.KindMetrics {} turns={} over_budget={}>", metrics::name(k.value.kind), k.value.turns,
                       k.value.over_budget);
  });
  register_name(m, "KindMetrics", cls);
}

void register_metrics_snapshot(py::module_& m) {
  py::class_<PyMetricsSnapshot> cls(
      m, "MetricsSnapshot",
      "What the write actor held the write connection for (§5.10, D-079). Start with violations(); the figures "
      "are one look at counters the actor keeps updating, not a consistent cut.",
      py::is_final());
  // violations, exempt_costs and is_complete are methods rather than properties, and their
  // docstrings open with a "$self" text signature. Because register_name puts the class in
  // __all__, describe_methods later swaps each of them for the binding's own method descriptor.
  cls.def(
      "violations", [](const PyMetricsSnapshot& s) { return kind_list(s.value.budget_violations()); },
      "violations($self)\n--\n\n"
      "**The kinds whose holds exceeded their budget.** Empty is the good answer. Most over-budget turns first.");
  cls.def(
      "exempt_costs", [](const PyMetricsSnapshot& s) { return kind_list(s.value.exempt_costs()); },
      "exempt_costs($self)\n--\n\n"
      "The budget-exempt kinds that ran, longest hold first. violations() can never list an exempt kind, since "
      "their over_budget is zero by construction, so this is the only report that reaches them; nothing "
      "enforces a bound on them.");
  cls.def_property_readonly(
      "kinds",
      [](const PyMetricsSnapshot& s) {
        py::list out;
        // Unlike violations() and exempt_costs(), which pass the engine's lists through unchanged,
        // `kinds` filters here: an entry with zero turns is skipped.
        for (const auto& kind : s.value.kinds) {
          if (kind.turns > 0) out.append(py::cast(PyKindMetrics{kind}));
        }
        return out;
      },
      "The kinds with at least one turn, in kind order; kinds that never ran are left out rather than shown as "
      "zero rows.");
  cls.def_property_readonly("turns", [](const PyMetricsSnapshot& s) { return s.value.turns; },
                            "Turns over all kinds.");
  cls.def_property_readonly(
      "longest",
      [](const PyMetricsSnapshot& s) -> py::object {
        // `longest` is optional in the snapshot; while it is empty the property returns None
        // rather than a tuple, so the return type is py::object.
        if (!s.value.longest) return py::none();
        return py::make_tuple(kind_name(s.value.longest->first), timestamps::to_timedelta(s.value.longest->second));
      },
      "(kind, timedelta) of the longest turn, or None while no turn has lasted a whole microsecond.");
  cls.def_property_readonly("depth_samples", [](const PyMetricsSnapshot& s) { return s.value.depth_samples; },
                            "How many times the actor looked at its queues.");
  cls.def_property_readonly("high_depth_mean", [](const PyMetricsSnapshot& s) { return s.value.high_depth_mean; },
                            "The mean length of the high-priority queue over the samples.");
  cls.def_property_readonly("high_depth_max", [](const PyMetricsSnapshot& s) { return s.value.high_depth_max; },
                            "The longest high-priority queue sampled.");
  cls.def_property_readonly("low_depth_mean", [](const PyMetricsSnapshot& s) { return s.value.low_depth_mean; },
                            "The mean length of the low-priority queue over the samples.");
  cls.def_property_readonly("low_depth_max", [](const PyMetricsSnapshot& s) { return s.value.low_depth_max; },
                            "The longest low-priority queue sampled.");
  cls.def_property_readonly(
      "low_starved_turns", [](const PyMetricsSnapshot& s) { return s.value.low_starved_turns; },
      "High-priority turns taken while low-priority commands waited. The actor's choice between its queues is "
      "biased with no floor, so a rising count is not by itself a problem; low_starved_run_max tells.");
  cls.def_property_readonly(
      "low_starved_run_max", [](const PyMetricsSnapshot& s) { return s.value.low_starved_run_max; },
      "The longest run of such turns in a row: the figure that tells prioritised from starved.");
  // The repr calls budget_violations() again only to count its entries. For 40 turns with two
  // kinds over budget it reads "<orlith.MetricsSnapshot turns=40 violations=2>".
  cls.def("__repr__", [](const PyMetricsSnapshot& s) {
    return fmt::format("<orlith.MetricsSnapshot turns={} violations={}>", s.value.turns,
                       s.value.budget_violations().size());
  });
  register_name(m, "MetricsSnapshot", cls);
}

void register_checkpoint_report(py::module_& m) {
  py::class_<PyCheckpointReport> cls(
      m, "CheckpointReport",
      "What a `checkpoint()` did (W6.4, D-156). A class rather than a tuple because its three numbers are not "
      "interchangeable and two of them are easy to swap: `log_frames` is what is left, `checkpointed_frames` is "
      "what was moved.",
      py::is_final());
  cls.def_property_readonly(
      "busy", [](const PyCheckpointReport& c) { return c.value.busy; },
      "True when the database layer gave up waiting for a reader or writer. Not an error, and not ignorable: a "
      "busy checkpoint may still have moved frames, and the main file is then not yet self-contained.");
  cls.def_property_readonly("log_frames", [](const PyCheckpointReport& c) { return c.value.log_frames; },
                            "Frames left in the WAL afterwards. `0` when the checkpoint completed.");
  cls.def_property_readonly(
      "checkpointed_frames", [](const PyCheckpointReport& c) { return c.value.checkpointed_frames; },
      "Frames moved back into the database file, read from the FULL pass because a TRUNCATE pass reports zeros "
      "on success.");
  // Both conditions must hold. A busy pass that left 0 frames gives False, and so does a pass that
  // was not busy but left 3 frames.
  cls.def(
      "is_complete", [](const PyCheckpointReport& c) { return !c.value.busy && c.value.log_frames == 0; },
      "is_complete($self)\n--\n\n"
      "True when the WAL was fully reclaimed: not busy, and nothing left.");
  // The booleans are spelled out as "True" and "False" because fmt prints a bool as "true" or
  // "false", and this repr is written in Python's constructor form.
  cls.def("__repr__", [](const PyCheckpointReport& c) {
    return fmt::format("CheckpointReport(busy={}, log_frames={}, checkpointed_frames={})",
                       c.value.busy ? "True" : "False", c.value.log_frames, c.value.checkpointed_frames);
  });
  register_name(m, "CheckpointReport", cls);
}

}  // namespace

// Registration order here fixes the order of these names in __all__. The bucket bounds are
// registered last, as a plain list built once at import from the engine's constant; a caller who
// edits that list does not change the bounds the engine counts by.
void register_observe(py::module_& m) {
  register_rebuild_report(m);
  register_kind_metrics(m);
  register_metrics_snapshot(m);
  register_checkpoint_report(m);
  py::list bounds;
  for (std::uint64_t bound : metrics::kBucketBoundsMicros) bounds.append(bound);
  register_name(m, "BUCKET_BOUNDS_MICROS", bounds);
}

}  // namespace orlith::py_binding::observe
