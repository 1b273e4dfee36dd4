// _FakeClock, _db_error_variants and _raise_db_error. The samples are chosen to be
// distinctive rather than plausible, so an assertion that a field arrived can tell the
// right field from any other.
#include "hooks.h"

#include <array>
#include <string>

#include <fmt/format.h>

#include "args.h"
#include "classes.h"
#include "errors.h"
#include "module.h"
#include "timestamps.h"
#include "util/display.h"

namespace orlith::py_binding::hooks {
namespace {

using error::DbError;

// Used for both numeric fields of the Engine sample.
constexpr int kCantOpen = 14;  // SQLite's result code for a file it cannot open

// A variant name as Python sees it, with a factory that builds a fresh DbError each time it is
// raised; captureless lambdas convert to the plain function pointer.
struct Sample {
  const char* name;
  DbError (*make)();
};

// In the order _db_error_variants lists them, which is not the declaration order.
const std::array<Sample, error::kVariantCount> kSamples = {{
    {"Engine",
     [] { return DbError::engine({kCantOpen, kCantOpen, "Failed to connect to database: `sample`"}); }},
    {"Migration", [] { return DbError::migration(42, "sample-reason"); }},
    {"InvalidEdgeType", [] { return DbError::invalid_edge_type("bad-type"); }},
    {"SingleOpenViolation", [] { return DbError::single_open_violation("src-1", "tgt-1", "LINKS"); }},
    {"NotFound", [] { return DbError::not_found("missing-1"); }},
    {"DimMismatch", [] { return DbError::dim_mismatch(7, 768, "nomic_v1"); }},
    {"InvalidModelName", [] { return DbError::invalid_model_name("Bad-Model"); }},
    {"InvalidBranchId", [] { return DbError::invalid_branch_id("release "); }},
    {"UnknownBranch", [] { return DbError::unknown_branch("ghost"); }},
    {"BranchExists", [] { return DbError::branch_exists("main"); }},
    {"BranchNotArchivable",
     [] {
       // A long, specific reason so that a test can find it verbatim in the raised message.
       return DbError::branch_not_archivable("abandoned",
                                             "concept c1 was minted here and a hot edge on another lineage names it");
     }},
    {"BranchArchived", [] { return DbError::branch_archived("abandoned", "c1"); }},
    {"ForkPrecedesParent",
     [] {
       // The two instants are centuries apart, so a test can tell which field carries which.
       return DbError::fork_precedes_parent("behind", "ahead", "2026-01-01T00:00:00.000000Z",
                                            "2999-01-01T00:00:00.000000Z");
     }},
    {"CrossLineage", [] { return DbError::cross_lineage("socrates", "main", "alt"); }},
    {"BranchMismatch", [] { return DbError::branch_mismatch("alt", "other"); }},
    {"ModelNotRegistered", [] { return DbError::model_not_registered("nomic_v1", "embeddings_nomic_v1"); }},
    {"SubgraphTooLarge", [] { return DbError::subgraph_too_large(4242, 1000); }},
    {"NegativeEdgeWeight", [] { return DbError::negative_edge_weight("src-1", "tgt-1", -1.5); }},
    {"ReplayCorrupt", [] { return DbError::replay_corrupt(4242, "sample-reason"); }},
    {"SnapshotIncompatible", [] { return DbError::snapshot_incompatible("sample.snap", "sample-reason"); }},
    {"SnapshotCorrupt", [] { return DbError::snapshot_corrupt("sample.snap", "sample-reason"); }},
    {"SnapshotWriteFailed",
     [] {
       return DbError::snapshot_write_failed("snapshots/000000000000000042.snap.zst",
                                             "failed to write snapshot bytes: no space left on device");
     }},
    {"PayloadVersion", [] { return DbError::payload_version(9, 2); }},
    {"ArchiveViolation", [] { return DbError::archive_violation("links"); }},
    {"AttributeModeUnstated",
     [] {
       // The two instants differ in every date and time field, so a test can tell which one
       // arrived where.
       return DbError::attribute_mode_unstated(
           *error::StatedInstants::make("2026-02-03T04:05:06.000007Z", "2026-04-05T06:07:08.000009Z"));
     }},
    {"RecordedInstantUnreachable", [] { return DbError::recorded_instant_unreachable("2026-02-03T04:05:06.000007Z"); }},
    {"HalfLifeWithoutInstant", [] { return DbError::half_life_without_instant(); }},
    {"FutureRecordedAt",
     [] { return DbError::future_recorded_at("2065-02-03T04:05:06.000007Z", "2026-02-04T04:05:06.000007Z"); }},
    {"DiagnosticConn", [] { return DbError::diagnostic_conn("sample.db", "sample-reason"); }},
    {"ArchiveWindow", [] { return DbError::archive_window(std::chrono::seconds(90), "sample-reason"); }},
    {"InvalidTimestamp", [] { return DbError::invalid_timestamp("not-a-time", "sample-reason"); }},
    {"InvalidId", [] { return DbError::invalid_id("bad|id", "sample-reason"); }},
    {"OverlappingInterval",
     [] {
       // The intervals March–September and January–June 2026 overlap from March to June, which
       // gives the sample a real overlap.
       return DbError::overlapping_interval(error::Overlap::make(
           "src-1", "tgt-1", "LINKS", {"2026-03-01T00:00:00.000000Z", "2026-09-01T00:00:00.000000Z"},
           {"2026-01-01T00:00:00.000000Z", "2026-06-01T00:00:00.000000Z"}, false));
     }},
    {"CurrentDrift", [] { return DbError::current_drift(4242); }},
    {"RebuildFailed", [] { return DbError::rebuild_failed(4242); }},
    {"RebuildInterrupted", [] { return DbError::rebuild_interrupted("sample-reason"); }},
    {"WriterUnavailable", [] { return DbError::writer_unavailable(); }},
    {"WriterDroppedResponder", [] { return DbError::writer_dropped_responder(); }},
    {"WriterStopped", [] { return DbError::writer_stopped("sample-reason"); }},
    {"RecordedAtRegression",
     [] { return DbError::recorded_at_regression("2026-01-01T00:00:00.000000Z", "2026-06-01T00:00:00.000000Z"); }},
    {"ArchiveSessionLeaked", [] { return DbError::archive_session_leaked("orlith_archive_session"); }},
    {"BulkCancelled", [] { return DbError::bulk_cancelled(); }},
}};

// A new list on each call, in kSamples order rather than the order in which the variants are
// declared.
py::list db_error_variants() {
  py::list names;
  for (const Sample& s : kSamples) names.append(py::str(s.name));
  return names;
}

// The match is exact and case-sensitive; a matching name is raised through the same DbError
// mapping the engine's real errors use, and only a name that matches nothing reaches the
// ValueError.
void raise_sample(const StrArg& name_arg) {
  const std::string name = arg_str(name_arg, "name");
  for (const Sample& s : kSamples) {
    if (name == s.name) errors::raise_db_error(s.make());
  }
  // Lists every known name, quoted and separated by commas in kSamples order, so the message shows
  // the full choice, e.g. "known: ['Engine', 'Migration', ...]" with each name quoted as
  // util::display::quote does.
  std::string known;
  for (const Sample& s : kSamples) {
    if (!known.empty()) known += ", ";
    known += util::display::quote(s.name);
  }
  raise_new(PyExc_ValueError, fmt::format("unknown DbError variant {}; known: [{}]", util::display::quote(name), known));
}

// The argument is first brought to the canonical text form and then parsed; a parse failure is
// raised as its DbError rather than as a plain Python error.
PyFakeClock make_clock(const timestamps::InstantArg& initial) {
  const std::string canonical = timestamps::to_canonical(initial);
  auto instant = util::clock::parse_iso8601_utc(canonical);
  if (!instant) errors::raise_db_error(std::move(instant.error()));
  // Held through a shared_ptr, so every copy of the Python object and every ledger given it share
  // one clock and see each other's advances.
  return PyFakeClock{std::make_shared<util::clock::FakeClock>(*instant)};
}

void advance(const PyFakeClock& self, const timestamps::SpanArg& by) {
  // Accepts a timedelta or a number of seconds, as the docstring states; the conversion raises on
  // anything else before the clock is touched.
  const timestamps::Span span = timestamps::duration(by);
  // The engine clock counts microseconds in 64 bits; a span past that, or one that
  // would carry the instant past it, is refused and the clock left as it was.
  auto micros = span.to_microseconds();
  // Both failures, a span that does not fit in microseconds and an advance the clock refuses,
  // raise the same OverflowError.
  if (!micros || !self.clock->advance(*micros)) {
    raise_new(PyExc_OverflowError, "advance would carry the clock past the last instant it can hold");
  }
}

}  // namespace

void register_hooks(py::module_& m) {
  // is_final keeps Python code from subclassing the clock.
  py::class_<PyFakeClock> cls(m, "_FakeClock",
                              "_FakeClock(initial)\n--\n\n"
                              "A settable ledger clock for tests: every stamp a ledger opened with it takes is the "
                              "clock's instant, which then moves on by one microsecond. `initial` None starts it at "
                              "the open end.",
                              py::is_final());
  def_constructor(cls, py::init(&make_clock), py::arg("initial"));
  cls.def(
      "peek", [](const PyFakeClock& self) { return timestamps::from_canonical(self.clock->peek()); },
      "peek($self)\n--\n\n"
      "The stamp the clock would issue next, without issuing it; None at the open end.");
  cls.def("advance", &advance, py::arg("by"),
          "advance($self, by)\n--\n\n"
          "Moves the clock forward by `by`, a positive timedelta or number of seconds.");
  // Shows the raw canonical stamp from peek, not the converted value that the Python-level peek
  // returns.
  cls.def("__repr__", [](const PyFakeClock& self) { return fmt::format("_FakeClock(next={})", self.clock->peek()); });
  register_name(m, "_FakeClock", cls);
  // The docstring holds only the signature line.
  register_function(m, "_db_error_variants", &db_error_variants, "_db_error_variants()\n--\n\n");
  register_function(m, "_raise_db_error", &raise_sample,
                    "_raise_db_error(name)\n--\n\n"
                    "Raises the exception the DbError variant `name` maps to, filled with fixed sample fields. A "
                    "test hook.",
                    py::arg("name"));
}

}  // namespace orlith::py_binding::hooks
