// The history classes and the tuple forms of believed and as-of edges. A state's
// getters convert on every access, so each call hands out new objects.
#include "temporal.h"

#include <fmt/format.h>

#include "args.h"
#include "graph.h"
#include "module.h"
#include "timestamps.h"

namespace orlith::py_binding::temporal {
namespace {

// Used for the archive horizon: an unset engine value becomes None, otherwise a Python int.
py::object optional_int(const std::optional<std::int64_t>& value) {
  if (!value) return py::none();
  return py::int_(*value);
}

// Each getter reads the wrapped engine state. concepts and edges build new Python containers on
// every access, so two reads are equal but never the same object.
void register_materialized_state(py::module_& m) {
  py::class_<PyMaterializedState> cls(
      m, "MaterializedState",
      "The believed world at one recorded instant: the live concepts and the believed edge intervals of every "
      "lineage. Use reconstruct_on(ts, branch) for one lineage's view: `edges` cannot be narrowed to a lineage "
      "with a filter, since a lineage sees its ancestors' rows up to their fork points.",
      py::is_final());
  cls.def_property_readonly(
      "seq_anchor", [](const PyMaterializedState& s) { return s.value.seq_anchor; },
      "The newest transaction-log sequence number the state accounts for. Not a comparison key between states.");
  // Converted from the stored canonical text on each read, so every access gives a new object.
  cls.def_property_readonly(
      "timestamp", [](const PyMaterializedState& s) { return timestamps::from_canonical(s.value.timestamp); },
      "The instant the state answers.");
  cls.def_property_readonly(
      "concepts",
      [](const PyMaterializedState& s) {
        py::dict out;
        // Keys go through text and values through graph::wrap_node_attributes. The dict keeps the
        // engine container's iteration order, which the docstring warns is not stable between
        // runs.
        for (const auto& [id, attributes] : s.value.concepts) out[text(id)] = graph::wrap_node_attributes(attributes);
        return out;
      },
      "{concept id: NodeAttributes}, a new dict on every access. Its order is not stable between runs.");
  // Delegates to beliefs_to_py below, which yields six-element tuples in the engine's order.
  cls.def_property_readonly(
      "edges", [](const PyMaterializedState& s) { return beliefs_to_py(s.value.edges); },
      "One (source, target, edge_type, valid_from, valid_to, lineage) tuple per lineage per edge key; "
      "valid_to is None when open.");
  cls.def_property_readonly(
      "predates_recorded_history", [](const PyMaterializedState& s) { return s.value.predates_recorded_history; },
      "True when nothing had been recorded yet at `timestamp`: it tells a ledger that had not started from one "
      "where everything had been retired (both have no concepts and no edges). Once anything has been archived "
      "it reads False even at an instant before the first write: the hot log no longer begins where history "
      "began, so the state cannot tell.");
  // Shows the canonical text of the timestamp rather than a datetime. The flag word is added only
  // when set, e.g. '<orlith.MaterializedState at=... concepts=0 edges=0
  // predates_recorded_history>'.
  cls.def("__repr__", [](const PyMaterializedState& s) {
    return fmt::format("<orlith.MaterializedState at={} concepts={} edges={}{}>", s.value.timestamp,
                       s.value.concepts.size(), s.value.edges.size(),
                       s.value.predates_recorded_history ? " predates_recorded_history" : "");
  });
  register_name(m, "MaterializedState", cls);
}

void register_archive_report(py::module_& m) {
  py::class_<PyArchiveReport> cls(m, "ArchiveReport",
                                  "What one archive session moved into the cold archive, and the hot log's new "
                                  "horizon.",
                                  py::is_final());
  cls.def_property_readonly("links_archived", [](const PyArchiveReport& r) { return r.value.links_archived; },
                            "Link rows the cold archive gained.");
  cls.def_property_readonly("concepts_archived", [](const PyArchiveReport& r) { return r.value.concepts_archived; },
                            "Concepts moved out of the hot tables; always 0 for files before schema version 9.");
  cls.def_property_readonly("log_entries_archived",
                            [](const PyArchiveReport& r) { return r.value.log_entries_archived; },
                            "Transaction-log rows the cold archive gained.");
  // optional_int maps an empty horizon to None, matching the case where nothing was moved.
  cls.def_property_readonly("horizon", [](const PyArchiveReport& r) { return optional_int(r.value.horizon); },
                            "The log sequence number below which the log has been moved, or None when nothing was.");
  cls.def("__repr__", [](const PyArchiveReport& r) {
    return fmt::format("<orlith.ArchiveReport links={} concepts={} log={} horizon={}>", r.value.links_archived,
                       r.value.concepts_archived, r.value.log_entries_archived,
                       r.value.horizon ? fmt::format("{}", *r.value.horizon) : std::string("None"));
  });
  register_name(m, "ArchiveReport", cls);
}

void register_rehydrate_report(py::module_& m) {
  py::class_<PyRehydrateReport> cls(m, "RehydrateReport", "What one rehydration moved back from the cold archive.",
                                    py::is_final());
  // Both counts are passed through from the engine report unchanged.
  cls.def_property_readonly(
      "concepts_rehydrated", [](const PyRehydrateReport& r) { return r.value.concepts_rehydrated; },
      "Concepts moved back into the hot tables. Identifiers the cold archive does not hold are skipped, so this "
      "can be smaller than the list passed in.");
  cls.def_property_readonly(
      "rowids_reassigned", [](const PyRehydrateReport& r) { return r.value.rowids_reassigned; },
      "Of those, the concepts that could not keep their former row identifier and received a new one.");
  cls.def("__repr__", [](const PyRehydrateReport& r) {
    return fmt::format("<orlith.RehydrateReport concepts={} rowids_reassigned={}>", r.value.concepts_rehydrated,
                       r.value.rowids_reassigned);
  });
  register_name(m, "RehydrateReport", cls);
}

// Converts each identifier with text, keeping the engine's order, into a new list on every call.
py::list text_list(const std::vector<std::string>& texts) {
  py::list out;
  for (const auto& t : texts) out.append(text(t));
  return out;
}

void register_chain_check(py::module_& m) {
  using orlith::temporal::replay::ChainCheck;
  py::class_<PyChainCheck> cls(
      m, "ChainCheck",
      "A comparison of the state composed through snapshots with an independent fold of the log at one "
      "instant. It only reports: start with diverged(). The anchors are there for diagnosis and differ in "
      "ordinary operation; they are never compared.",
      py::is_final());
  // Exposed as a method, not a property, and it delegates to the engine's own diverged(). The
  // result is never stored in the wrapper.
  cls.def(
      "diverged", [](const PyChainCheck& c) { return c.value.diverged(); },
      "diverged($self)\n--\n\n"
      "True when either disagreement list is non-empty.");
  // The engine field is named at. Python sees it as timestamp, converted from canonical text on
  // each read.
  cls.def_property_readonly("timestamp", [](const PyChainCheck& c) { return timestamps::from_canonical(c.value.at); },
                            "The instant compared.");
  cls.def_property_readonly("composed_anchor", [](const PyChainCheck& c) { return c.value.composed_anchor; },
                            "The log position of the snapshot-composed state; for diagnosis only.");
  cls.def_property_readonly("folded_anchor", [](const PyChainCheck& c) { return c.value.folded_anchor; },
                            "The log position of the folded state; for diagnosis only.");
  cls.def_property_readonly("composed_concepts", [](const PyChainCheck& c) { return c.value.composed_concepts; },
                            "Concepts in the snapshot-composed state.");
  cls.def_property_readonly("folded_concepts", [](const PyChainCheck& c) { return c.value.folded_concepts; },
                            "Concepts in the folded state.");
  cls.def_property_readonly("composed_edges", [](const PyChainCheck& c) { return c.value.composed_edges; },
                            "Edge beliefs in the snapshot-composed state.");
  cls.def_property_readonly("folded_edges", [](const PyChainCheck& c) { return c.value.folded_edges; },
                            "Edge beliefs in the folded state.");
  cls.def_property_readonly(
      "concept_disagreements", [](const PyChainCheck& c) { return text_list(c.value.concept_disagreements); },
      "Concept identifiers present on one side only or whose text differs; at most CHAIN_CHECK_SAMPLE_LIMIT.");
  cls.def_property_readonly(
      "edge_disagreements", [](const PyChainCheck& c) { return text_list(c.value.edge_disagreements); },
      "Edge keys present on one side only; at most CHAIN_CHECK_SAMPLE_LIMIT.");
  // Read straight from the engine. The binding does not recompute it from the list lengths.
  cls.def_property_readonly(
      "truncated", [](const PyChainCheck& c) { return c.value.truncated; },
      "True when either list reached CHAIN_CHECK_SAMPLE_LIMIT, so the lists are a sample.");
  // Calls diverged() again and spells the result as Python's True or False, e.g.
  // '<orlith.ChainCheck at=... diverged=False>'.
  cls.def("__repr__", [](const PyChainCheck& c) {
    return fmt::format("<orlith.ChainCheck at={} diverged={}>", c.value.at, c.value.diverged() ? "True" : "False");
  });
  register_name(m, "ChainCheck", cls);
}

}  // namespace

// The field order is source, target, type, valid_from, valid_to, lineage, as the edges docstring
// lists them. Both bounds go through from_canonical, so the open end is whatever that conversion
// returns.
py::tuple belief_to_py(const orlith::temporal::replay::EdgeBelief& belief) {
  return py::make_tuple(text(belief.source_id), text(belief.target_id), text(belief.edge_type),
                        timestamps::from_canonical(belief.valid_from), timestamps::from_canonical(belief.valid_to),
                        text(belief.branch_id));
}

// An as-of edge has five fields and no lineage column. Unpacking it by structured binding fixes
// the order of the tuple to the order of EdgeTuple's elements.
py::tuple edge_to_py(const orlith::temporal::as_of::EdgeTuple& edge) {
  const auto& [source, target, edge_type, valid_from, valid_to] = edge;
  return py::make_tuple(text(source), text(target), text(edge_type), timestamps::from_canonical(valid_from),
                        timestamps::from_canonical(valid_to));
}

// Keeps the engine's order, one tuple per belief. An empty vector gives an empty list.
py::list beliefs_to_py(const std::vector<orlith::temporal::replay::EdgeBelief>& beliefs) {
  py::list out;
  for (const auto& belief : beliefs) out.append(belief_to_py(belief));
  return out;
}

// Same as beliefs_to_py, but for the five-element as-of tuples.
py::list edges_to_py(const std::vector<orlith::temporal::as_of::EdgeTuple>& edges) {
  py::list out;
  for (const auto& edge : edges) out.append(edge_to_py(edge));
  return out;
}

// The four classes are registered in this order, then the sample limit is registered as
// CHAIN_CHECK_SAMPLE_LIMIT, the name ChainCheck's docstrings refer to.
void register_temporal(py::module_& m) {
  register_materialized_state(m);
  register_archive_report(m);
  register_rehydrate_report(m);
  register_chain_check(m);
  // Exported as a plain int copied from the engine constant, so Python code can compare list
  // lengths against it to detect truncation.
  register_name(m, "CHAIN_CHECK_SAMPLE_LIMIT", py::int_(orlith::temporal::replay::ChainCheck::SAMPLE_LIMIT));
}

}  // namespace orlith::py_binding::temporal
