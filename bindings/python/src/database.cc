// The Python Database: open, close with its timed wait, the finaliser, the properties,
// and every method as argument conversion (args.h), one request of the engine handle on
// the call road, and result conversion. The binding decides nothing about the ledger.
#include "database.h"

#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "args.h"
#include "branch.h"
#include "bulk.h"
#include "connection/diagnostic.h"
#include "graph.h"
#include "hooks.h"
#include "integrity/audit.h"
#include "module.h"
#include "observe.h"
#include "plan.h"
#include "rows.h"
#include "temporal.h"
#include "temporal/as_of.h"
#include "timestamps.h"
#include "util/display.h"
#include "values.h"
#include "vector.h"
#include "vector/registry.h"

namespace orlith::py_binding::database {
namespace {

using connection::Database;
using std::chrono::nanoseconds;
using timestamps::InstantArg;
using timestamps::OptSpanArg;
using values::EmbeddingArg;

constexpr const char* kDroppedWarning =
    "orlith.Database for {} was garbage-collected without close(): the final snapshot was not written, so the next "
    "reconstruct folds from an older anchor, and the write actor's exit status was never checked. Use `with "
    "Database.open(...) as db:`.";
constexpr const char* kRetireOpenEnd =
    "retire_edge needs an instant for valid_to; None means an open interval, and retiring an edge to an open end is "
    "not a retirement. Pass the moment the relationship stopped being true.";
constexpr const char* kTraverseOmit =
    "traverse() cannot hydrate under AttributeMode.OMIT: there are no attributes to return, so the answer would be "
    "an empty list that you could not tell apart from a traversal that reached nothing. Use traverse_ids(), which "
    "returns the ids OMIT is for.";

// The parameters only this file's methods take, as the calls that do not fit name them.
using ModeArg = Typed<"orlith.AttributeMode | None">;
using StrategyArg = Typed<"orlith.FilterStrategy | None">;
using ParamsArg = Typed<"collections.abc.Iterable[int | float | str | bytes | None] | None">;

constexpr std::uint64_t kDefaultFilterBudget = 67'108'864;
constexpr std::uint64_t kDefaultProbeCap = 10'000;
constexpr std::chrono::microseconds kFirstBackOff{200};
constexpr std::chrono::microseconds kBackOffCap{5'000};

// ---- the read road ---------------------------------------------------------------------

// The caller's instant in canonical form; none leaves it to the ledger clock, read by
// now_or_clock on the road of the read itself, so the read costs one trip.
std::optional<std::string> instant_arg(const py::object& now) {
  // None stays unset rather than being resolved here; the clock is read later, inside the same
  // with_db call that runs the read, by now_or_clock.
  if (now.is_none()) return std::nullopt;
  // Any other value goes through to_canonical, which takes an aware datetime or canonical text, so
  // a naive or malformed instant is refused at the argument stage, before the handle is touched.
  return timestamps::to_canonical(now);
}

// `now`, or the ledger clock's reading, which moves the clock: a later write stamps
// after it.
std::string now_or_clock(Database& db, const std::optional<std::string>& now) {
  // When the caller gave an instant the clock is not read at all, so an explicit `now` leaves the
  // ledger clock where it was; only the absent case moves it.
  return now ? *now : db.clock().now();
}

// Runs `read(reader)` on a reader leased for it, on the call road.
template <class Read>
auto read_on(PyDatabase& self, Read&& read) {
  // The lease and the read both run inside with_db, so a read goes the same call road as every
  // other method of the handle; `read` is forwarded once, straight into with_reader.
  return self.with_db([&](Database& db) { return db.with_reader(std::forward<Read>(read)); });
}

// Runs `read(reader, at)` on a reader leased for it, on the call road, `at` being `now`
// or the ledger clock's reading taken on the same trip.
template <class Read>
auto read_at(PyDatabase& self, const std::optional<std::string>& now, Read&& read) {
  // The clock is read before the reader is leased, within one with_db call, so `at` is fixed
  // before the read starts and the read costs a single trip to the handle.
  return self.with_db([&](Database& db) {
    const std::string at = now_or_clock(db, now);
    // The inner lambda takes `at` by reference; `at` lives in the enclosing lambda's frame until
    // with_reader has returned the read's result, so the reference never outlives it.
    return db.with_reader([&](sqlite::Connection& reader) { return read(reader, at); });
  });
}

// ---- open ---------------------------------------------------------------------------

std::unique_ptr<PyDatabase> open_with(std::string path, connection::Tuning tuning) {
  // Both optionals are filled inside block_on and read after it: a failed claim leaves hold empty,
  // and opened then stays empty too, since the open is tried only after a claim succeeds.
  std::optional<held_files::Hold> hold;
  std::optional<Result<Database>> opened;
  // The lambda's 0 carries nothing; the outcome of the claim and of the open travels out through
  // hold and opened.
  runtime::block_on([&] {
    std::optional<held_files::Hold> claimed = held_files::Hold::claim(path);
    if (!claimed) return 0;
    hold.emplace(std::move(*claimed));
    opened.emplace(Database::open_tuned(path, std::move(tuning)));
    // The hold is told of the open only when the open succeeded; on a failed open it is simply
    // destroyed with its optional.
    if (*opened) hold->opened(path);
    return 0;
  });
  // hold is checked before opened because a failed claim never engages opened, so testing *opened
  // first would read an empty optional; raise_inherited is the error this path reports for a claim
  // that failed.
  if (!hold) held_files::raise_inherited(path);
  // A failed open raises its Python error here; the claimed hold is destroyed as the stack
  // unwinds, so a refused open leaves no claim on the path behind.
  if (!*opened) errors::raise_db_error(opened->error());
  // The path, the engine handle and the hold all move into the PyDatabase, which owns the hold
  // from then on until close() or the destructor resets it.
  return std::make_unique<PyDatabase>(std::move(path), std::move(**opened), std::move(*hold));
}

// Converts every argument before anything is opened, so a ValueError or TypeError for an option
// leaves no file opened and no claim taken.
std::unique_ptr<PyDatabase> open(const PathArg& path_arg, const OptIntArg& every, const FloatArg& poll_arg,
                                 const WalArg& wal, const OptIntArg& writer_cache, const OptIntArg& reader_cache,
                                 const FutureStampsArg& future) {
  // path is converted first, so its error is reported before any option's.
  std::string path = arg_path(path_arg, "path");
  // Converted here only so that argument errors come in signature order; arg_cadence
  // reads the value again.
  if (!every.is_none()) arg_i64(every, "snapshot_every_entries");
  // The poll is converted even when snapshot_every_entries is None, so a poll of the wrong type
  // raises whether or not a cadence will run.
  const double poll = arg_float(poll_arg, "snapshot_poll_seconds");
  connection::Tuning tuning;
  // The two cache sizes stay optional: None keeps SQLite's default, and a given value is passed on
  // with its sign, which decides between KiB and pages.
  tuning.writer_cache_size = arg_opt_i32(writer_cache, "writer_cache_size");
  tuning.reader_cache_size = arg_opt_i32(reader_cache, "reader_cache_size");
  // arg_cadence reads `every` a second time, now together with the poll, and builds the snapshot
  // cadence from the pair; None for `every` gives a handle without one.
  tuning.cadence = arg_cadence(every, poll);
  // The WAL policy and the future-stamp tolerance are converted last, matching their place at the
  // end of the signature.
  tuning.wal_autocheckpoint = arg_wal_policy(wal);
  tuning.future_stamps = arg_future_stamps(future);
  // Everything after this call is the open itself; the tuning moves in whole.
  return open_with(std::move(path), std::move(tuning));
}

// The test hook's open: only the cadence and the clock are set, so the cache sizes, the WAL policy
// and the future-stamp rule keep the values of a default-constructed Tuning.
std::unique_ptr<PyDatabase> open_with_clock(const PathArg& path_arg, const Typed<"orlith._FakeClock">& clock_arg,
                                            const OptIntArg& every, const FloatArg& poll_arg) {
  std::string path = arg_path(path_arg, "path");
  // The clock argument must be a _FakeClock instance, else TypeError naming `clock`; its `clock`
  // member is what with_clock receives below.
  const auto& clock = arg_instance<hooks::PyFakeClock>(clock_arg, "clock", "_FakeClock");
  if (!every.is_none()) arg_i64(every, "snapshot_every_entries");
  const double poll = arg_float(poll_arg, "snapshot_poll_seconds");
  connection::Tuning tuning;
  tuning.cadence = arg_cadence(every, poll);
  // with_clock is applied to the tuning as an rvalue, after the cadence has been set on it, and
  // the result goes to the common open path.
  return open_with(std::move(path), std::move(tuning).with_clock(clock.clock));
}

// ---- lifecycle ------------------------------------------------------------------------

py::object to_pathlib(const std::filesystem::path& path) {
  // pathlib is imported at each call; the type check raises TypeError when pathlib.Path is not a
  // type, rather than calling whatever object the name holds.
  py::object path_type = py::module_::import("pathlib").attr("Path");
  if (!PyType_Check(path_type.ptr())) raise_new(PyExc_TypeError, "pathlib.Path is not a type");
  // The path reaches pathlib as the text of std::filesystem::path::string(), converted to a Python
  // str by text().
  return path_type(text(path.string()));
}

// Takes `inner_lock` exclusively within `timeout`, polling with a doubling back-off;
// a free lock is taken even after the timeout, so close(0) closes an idle handle.
// Runs with the interpreter lock released; a timeout comes back as its exception.
py::object write_within(PyDatabase& self, nanoseconds timeout) {
  // steady_clock, so a change of the wall clock during the wait neither shortens nor stretches the
  // timeout.
  const auto start = std::chrono::steady_clock::now();
  auto back_off = std::chrono::duration_cast<nanoseconds>(kFirstBackOff);
  for (;;) {
    // Success returns an empty object and leaves inner_lock held exclusively; close() adopts that
    // hold into its unique_lock and releases it there.
    if (self.inner_lock.try_lock()) return py::object();
    // The lock is tried before the elapsed time is checked, so a free lock is taken even after the
    // deadline: with timeout 0 there is exactly one try, then either the lock or the error.
    const auto waited = std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now() - start);
    // The timeout error carries the number of calls still in flight and the time waited; it is
    // returned as an object, and close() raises it once block_on has returned.
    if (waited >= timeout) return errors::close_timeout_error(self.in_flight.load(), waited);
    // The sleep never overshoots the deadline: with a 1 ms timeout the sleeps are 200 µs, 400 µs,
    // then the remaining 400 µs, after which the lock gets one last try before the error comes
    // back.
    std::this_thread::sleep_for(std::min(back_off, timeout - waited));
    // Doubling stops at kBackOffCap, so a long wait polls the lock every 5 ms at the least often,
    // bounding how late close() notices the last call letting go.
    back_off = std::min(back_off * 2, std::chrono::duration_cast<nanoseconds>(kBackOffCap));
  }
}

// The whole shutdown runs inside one block_on and any error is only raised after it returns, so no
// exception leaves while inner_lock is still held.
void close(PyDatabase& self, const OptFloatArg& timeout_arg) {
  // The timeout is converted before `closing` is set, so a negative or NaN timeout raises with the
  // handle left fully open.
  const std::optional<nanoseconds> timeout = arg_timeout(timeout_arg, "timeout");
  // A handle that came with a fork() is refused before anything is touched, the closing flag
  // included.
  if (self.inherited()) runtime::raise_fork_error();
  // Decided once, before any lock work: a thread inside a call on this handle holds inner_lock
  // shared, so waiting here for it exclusively would never end.
  const bool within_call = detail::InFlight::within(self);
  py::object exception;
  runtime::block_on([&] {
    // Set before any waiting, so the refusal of new calls starts here and holds even when this
    // close later times out and returns.
    self.closing.store(true);
    if (within_call) {
      // This thread holds the lock shared for the call this close runs inside, so
      // `inner` stays as it is; that call cannot end while this close waits for it.
      if (!self.inner) return 0;
      // Stopping the diagnostic statement lets an enclosing diagnostic call end; inner is left in
      // place and closing stays set, so a close() from outside the call can finish the work.
      self.inner->diagnostic().stop();
      // The error is built from the current in-flight count and handed out through `exception`;
      // nothing is waited for on this path.
      exception = errors::close_within_call_error(self.in_flight.load());
      return 0;
    }
    // A diagnostic statement need never end by itself; stopping it keeps the wait below
    // finite. A close that holds the lock exclusively has stopped it already.
    if (self.inner_lock.try_lock_shared()) {
      // adopt_lock hands the shared hold just taken to a shared_lock, which lets it go at the end
      // of this block, before the exclusive wait below begins.
      std::shared_lock held(self.inner_lock, std::adopt_lock);
      if (self.inner) self.inner->diagnostic().stop();
    }
    // With a timeout the wait is write_within's bounded poll; on timeout the lambda returns at
    // once with closing set and inner untouched, and a later close() starts the wait again.
    if (timeout) {
      exception = write_within(self, *timeout);
      if (exception) return 0;
    } else {
      // Without a timeout the exclusive lock is waited for without bound, as __exit__ relies on.
      self.inner_lock.lock();
    }
    // Both paths arrive here holding inner_lock exclusively; the unique_lock adopts that hold and
    // releases it on whichever return the lambda takes.
    std::unique_lock lock(self.inner_lock, std::adopt_lock);
    // A second close, or one after an earlier close completed, finds inner empty and returns with
    // nothing to do and nothing to raise.
    if (!self.inner) return 0;
    // The engine handle is moved out and the optional reset before the engine is closed, so inner
    // reads as empty from here on even if the engine's close then fails.
    connection::Database handle = std::move(*self.inner);
    self.inner.reset();
    // closed is set before the engine's close runs, so is_closed and repr report a closed handle
    // even when the shutdown then returns an error.
    self.closed.store(true);
    // close() consumes the handle by rvalue; its result, when it holds an error, is turned into a
    // Python exception below by errors::to_py.
    auto closed = std::move(handle).close();
    // The file hold is released only after the engine has closed, the same order the destructor
    // keeps.
    self.hold.reset();
    if (!closed) exception = errors::to_py(closed.error());
    return 0;
  });
  // Raised only after block_on has returned and the exclusive lock is gone, for a timeout, a close
  // within a call and a failed shutdown alike.
  if (exception) raise(exception);
}

// Returns the object it was called on; registered with the reference policy, so pybind11 hands
// back the existing Python handle and takes no ownership.
PyDatabase& enter(PyDatabase& self) { return self; }

// The three exception arguments are accepted and ignored; close runs with no timeout, so leaving
// the with block waits for every call in flight.
bool exit(PyDatabase& self, const Typed<"type[BaseException] | None">&, const Typed<"BaseException | None">&,
          const Typed<"types.TracebackType | None">&) {
  close(self, py::none());
  // False tells the with statement to let an exception from its block propagate.
  return false;
}

// The suffix follows `closed`, not `closing`: a close that timed out still shows the handle
// without " closed".
std::string repr(const PyDatabase& self) {
  // The path is shown through util::display::quote, the same rendering the dropped-handle warning
  // uses.
  return fmt::format("<orlith.Database path={}{}>", util::display::quote(self.path),
                     self.closed.load() ? " closed" : "");
}

// ---- result helpers ---------------------------------------------------------------------

py::list vector_hits(std::vector<orlith::vector::search::VectorSearchResult> hits) {
  // Each hit is moved into its PyVectorHit in the order the engine returned them, which is the
  // order Python sees.
  py::list out;
  for (auto& hit : hits) out.append(py::cast(vector::PyVectorHit::of(std::move(hit))));
  return out;
}

// ---- write and maintenance methods -------------------------------------------------------

void assert_edge(PyDatabase& self, const Typed<"orlith.EdgeAssertion">& edge_arg) {
  // `auto` takes a copy of the wrapped EdgeAssertion, so the engine works on a value of its own
  // rather than on the Python object's member.
  auto edge = arg_instance<values::PyEdgeAssertion>(edge_arg, "edge", "EdgeAssertion").value;
  // The lambda's result goes back through with_db and is then discarded, so Python receives None.
  self.with_db([&](Database& db) { return db.assert_edge(edge); });
}

void retire_edge(PyDatabase& self, const StrArg& source_arg, const StrArg& target_arg, const StrArg& type_arg,
                 const InstantArg& from_arg, const Typed<"datetime.datetime | str">& to_arg,
                 const OptStrArg& branch_arg) {
  // Arguments are converted in signature order, branch included, so a TypeError names the first
  // bad parameter.
  std::string source = arg_str(source_arg, "source");
  std::string target = arg_str(target_arg, "target");
  std::string edge_type = arg_str(type_arg, "edge_type");
  std::optional<std::string> branch = arg_opt_str(branch_arg, "branch");
  // The None check comes after the four text arguments are converted and before either instant is
  // canonicalised, so a wrong-typed source still reports first.
  if (to_arg.is_none()) raise_new(PyExc_ValueError, kRetireOpenEnd);
  std::string valid_from = timestamps::to_canonical(from_arg);
  std::string valid_to = timestamps::to_canonical(to_arg);
  // A given branch name is validated and normalised by branch_id before the handle is touched,
  // raising for a malformed lineage name.
  if (branch) branch = branch::branch_id(std::move(*branch)).str();
  self.with_db([&](Database& db) {
    // With a branch the lineage writes its own closing row through retire_edge_on; without one the
    // call goes to db.retire_edge. Both return paths give the lambda one return type.
    if (branch) return db.retire_edge_on(*branch, source, target, edge_type, valid_from, valid_to);
    return db.retire_edge(source, target, edge_type, valid_from, valid_to);
  });
}

void upsert_concept(PyDatabase& self, const Typed<"orlith.ConceptUpsert">& concept_arg) {
  // As in assert_edge, `auto` copies the ConceptUpsert's value out of its Python wrapper before
  // the trip.
  auto value = arg_instance<values::PyConceptUpsert>(concept_arg, "concept", "ConceptUpsert").value;
  self.with_db([&](Database& db) { return db.upsert_concept(value); });
}

std::size_t write_bulk_atomic(PyDatabase& self, const values::EdgesArg& edges_arg) {
  // Every item must be an EdgeAssertion; the whole sequence is converted before the handle is
  // touched, so one bad item means nothing is written.
  auto edges = arg_values<values::PyEdgeAssertion>(edges_arg, "edges", "EdgeAssertion");
  // The edges move into the engine in one call; its count of rows written is returned to Python.
  return self.with_db([&](Database& db) { return db.write_bulk_atomic(std::move(edges)); });
}

void register_model(PyDatabase& self, const StrArg& model_arg, const IntArg& dim_arg) {
  std::string model_text = arg_str(model_arg, "model");
  // dim is read as an unsigned integer, which is how a negative dim ends in OverflowError before
  // anything else happens.
  const std::uint64_t dim64 = arg_u64(dim_arg, "dim");
  // vector::model_name checks the name against the model-name rule before the handle is touched.
  auto model = vector::model_name(std::move(model_text));
  const auto dim = static_cast<std::size_t>(dim64);
  self.with_db([&](Database& db) { return db.register_model(model, dim); });
}

py::object fork(PyDatabase& self, const StrArg& name_arg, const StrArg& from_arg) {
  // Both names are converted to str before either is validated, so a TypeError for frm comes
  // before an InvalidBranchIdError for name; name is then validated first.
  std::string name = arg_str(name_arg, "name");
  std::string from = arg_str(from_arg, "frm");
  // branch_id validates and normalises each name; the normalised text is what the engine receives.
  name = branch::branch_id(std::move(name)).str();
  from = branch::branch_id(std::move(from)).str();
  auto created = self.with_db([&](Database& db) { return db.fork(name, from); });
  // The lineage the engine created is wrapped in a PyBranch and returned.
  return py::cast(branch::PyBranch{std::move(created)});
}

py::object archive(PyDatabase& self, const InstantArg& cutoff_arg) {
  // The cutoff is made canonical before the trip, so a malformed one raises without touching the
  // handle.
  const std::string cutoff = timestamps::to_canonical(cutoff_arg);
  auto report = self.with_db([&](Database& db) { return db.archive(cutoff); });
  return py::cast(temporal::PyArchiveReport{std::move(report)});
}

py::list archive_windowed(PyDatabase& self, const InstantArg& cutoff_arg,
                          const timestamps::SpanArg& window_arg) {
  const std::string cutoff = timestamps::to_canonical(cutoff_arg);
  // The window is converted to nanoseconds before the trip; the engine plans the sessions from it.
  const auto window = timestamps::duration(window_arg).saturated<nanoseconds>();
  auto reports = self.with_db([&](Database& db) { return db.archive_windowed(cutoff, window); });
  py::list out;
  // One ArchiveReport per session, appended in the order the engine returned them.
  for (auto& report : reports) out.append(py::cast(temporal::PyArchiveReport{std::move(report)}));
  return out;
}

py::object archive_branch(PyDatabase& self, const StrArg& branch_arg) {
  // The name is converted and normalised by branch_id before the trip, so a malformed name raises
  // before anything moves.
  std::string branch = branch::branch_id(arg_str(branch_arg, "branch")).str();
  auto report = self.with_db([&](Database& db) { return db.archive_branch(std::move(branch)); });
  return py::cast(temporal::PyArchiveReport{std::move(report)});
}

py::object rehydrate(PyDatabase& self, const StrSequenceArg& ids_arg) {
  // arg_str_sequence converts `ids` as a sequence of identifiers before the trip.
  auto ids = arg_str_sequence(ids_arg, "ids");
  auto report = self.with_db([&](Database& db) { return db.rehydrate(std::move(ids)); });
  return py::cast(temporal::PyRehydrateReport{std::move(report)});
}

py::object checkpoint(PyDatabase& self) {
  // The report is wrapped by value in a PyCheckpointReport.
  auto report = self.with_db([](Database& db) { return db.checkpoint(); });
  return py::cast(observe::PyCheckpointReport{report});
}

py::object rebuild_current(PyDatabase& self) {
  // rebuild_current and rebuild_current_chunked return the same report type and share the
  // PyRebuildReport wrapper.
  auto report = self.with_db([](Database& db) { return db.rebuild_current(); });
  return py::cast(observe::PyRebuildReport{report});
}

py::object rebuild_current_chunked(PyDatabase& self) {
  auto report = self.with_db([](Database& db) { return db.rebuild_current_chunked(); });
  return py::cast(observe::PyRebuildReport{report});
}

std::uint64_t audit_current(PyDatabase& self) {
  // audit_current is passed as the read itself, so the audit runs on a leased reading connection
  // and returns its count.
  return read_on(self, integrity::audit::audit_current);
}

void analyze(PyDatabase& self) {
  // analyze, optimize and rebuild_fts each go the call road and discard the result, so Python
  // receives None.
  self.with_db([](Database& db) { return db.analyze(); });
}
void optimize(PyDatabase& self) {
  self.with_db([](Database& db) { return db.optimize(); });
}
void rebuild_fts(PyDatabase& self) {
  self.with_db([](Database& db) { return db.rebuild_fts(); });
}

py::object metrics(PyDatabase& self) {
  // The lambda's return type is spelled out as Result<metrics::MetricsSnapshot>, so db.metrics()'s
  // value is converted to that type on return.
  auto snapshot = self.with_db([](Database& db) -> Result<metrics::MetricsSnapshot> { return db.metrics(); });
  return py::cast(observe::PyMetricsSnapshot{std::move(snapshot)});
}

// ---- read methods ------------------------------------------------------------------------

py::object walk(PyDatabase& self, WalkArgs args, std::optional<values::AttributeMode> mode, bool hydrate,
                bool explained, const py::object& valid_arg, const py::object& recorded_arg, const py::object& now_arg) {
  // The common body of traverse, traverse_ids and traverse_ids_explained; the instants are
  // converted here, after each caller has converted its own arguments, so a bad instant is
  // reported last.
  auto valid = timestamps::to_canonical_opt(valid_arg);
  auto recorded = timestamps::to_canonical_opt(recorded_arg);
  const auto now = instant_arg(now_arg);
  // The builder gets the attribute mode (none for the id walks), the walk arguments, both optional
  // instants, the branch and the row limit.
  auto request = graph::builder(std::move(args.start), args.max_depth, std::move(args.edge_types), mode,
                                args.min_weight, std::move(valid), std::move(recorded), std::move(args.branch),
                                args.limit);
  // hydrate picks execute, which returns the nodes with their attributes; otherwise the explained
  // id walk runs even when explained is False, and its truncation flag is then dropped.
  if (hydrate) {
    auto nodes = read_at(self, now, [&](sqlite::Connection& reader, const std::string& at) {
      return request.execute(reader, at);
    });
    py::list out;
    // Each node's attributes are wrapped by graph::wrap_node_attributes, in the order the walk
    // returned them.
    for (auto& node : nodes) out.append(graph::wrap_node_attributes(std::move(node)));
    return out;
  }
  auto walked = read_at(self, now, [&](sqlite::Connection& reader, const std::string& at) {
    return request.execute_ids_explained(reader, at);
  });
  py::list ids;
  // The ids are turned into Python str by text(), in the order the walk returned them.
  for (const auto& id : walked.ids) ids.append(text(id));
  if (!explained) return ids;
  // The flag is True only for WalkOutcome::Truncated, the case where `limit` cut the walk short.
  return py::make_tuple(ids, py::bool_(walked.outcome == orlith::graph::builder::WalkOutcome::Truncated));
}

py::object traverse(PyDatabase& self, const StrArg& start, const IntArg& depth, const OptStrSequenceArg& types,
                    const FloatArg& weight, const ModeArg& mode_arg, const InstantArg& valid,
                    const InstantArg& recorded, const OptStrArg& branch, const OptIntArg& limit,
                    const InstantArg& now) {
  WalkArgs args = arg_walk(start, depth, types, weight);
  // None for attribute_mode stays unset; any other value must be an AttributeMode instance, else
  // TypeError naming attribute_mode.
  const auto* mode_value = arg_opt_instance<values::PyAttributeMode>(mode_arg, "attribute_mode", "AttributeMode");
  const auto mode = mode_value != nullptr ? std::optional(mode_value->mode) : std::nullopt;
  args.branch = arg_opt_str(branch, "branch");
  args.limit = arg_opt_u64(limit, "limit");
  // The OMIT check runs after every argument but the three instants is converted, and before
  // walk() converts those, so OMIT with a malformed instant still raises this ValueError.
  if (mode == values::AttributeMode::Omit) raise_new(PyExc_ValueError, kTraverseOmit);
  // hydrate True and explained False: traverse always returns a list of node attributes.
  return walk(self, std::move(args), mode, true, false, valid, recorded, now);
}

py::object traverse_ids_with(PyDatabase& self, bool explained, const py::object& start, const py::object& depth,
                             const py::object& types, const py::object& weight, const py::object& valid,
                             const py::object& recorded, const py::object& branch, const py::object& limit,
                             const py::object& now) {
  // The id walks take no attribute mode, so traverse's OMIT check does not apply to them.
  WalkArgs args = arg_walk(start, depth, types, weight);
  args.branch = arg_opt_str(branch, "branch");
  args.limit = arg_opt_u64(limit, "limit");
  // hydrate False; explained is the flag traverse_ids and traverse_ids_explained pass, False and
  // True.
  return walk(self, std::move(args), std::nullopt, false, explained, valid, recorded, now);
}

py::object load_subgraph(PyDatabase& self, const StrArg& start_arg, const IntArg& hops_arg, const IntArg& budget_arg,
                         const OptStrSequenceArg& types_arg, const OptFloatArg& weight_arg,
                         const InstantArg& valid_arg, const InstantArg& recorded_arg, const OptStrArg& branch_arg,
                         const InstantArg& now_arg, const BoolArg& content_arg) {
  std::string start = arg_str(start_arg, "start_node");
  const std::uint64_t hops = arg_u64(hops_arg, "max_hops");
  const std::uint64_t budget = arg_u64(budget_arg, "byte_budget");
  auto types = arg_opt_str_sequence(types_arg, "edge_types");
  // Without a floor the weight bound is minus infinity, so no edge is left out by weight; a given
  // floor must be a float.
  const double floor = weight_arg.is_none() ? -std::numeric_limits<double>::infinity()
                                            : arg_float(weight_arg, "min_weight");
  auto branch = arg_opt_str(branch_arg, "branch");
  const bool content = arg_bool(content_arg, "content");
  auto valid = timestamps::to_canonical_opt(valid_arg);
  auto recorded = timestamps::to_canonical_opt(recorded_arg);
  const auto now = instant_arg(now_arg);
  // No attribute mode and no row limit; content() on the builder decides whether concept contents
  // are loaded and charged to the budget.
  auto request = graph::builder(std::move(start), hops, std::move(types), std::nullopt, floor, std::move(valid),
                                std::move(recorded), std::move(branch), std::nullopt)
                     .content(content);
  // This walk goes to db.load_subgraph_with with the byte budget beside the request rather than to
  // a leased reader; the clock is still read inside the same trip.
  auto loaded =
      self.with_db([&](Database& db) { return db.load_subgraph_with(request, budget, now_or_clock(db, now)); });
  return graph::wrap_subgraph(std::move(loaded));
}

py::list search_vector(PyDatabase& self, const StrArg& model_arg, const EmbeddingArg& query_arg,
                       const IntArg& top_k_arg, const InstantArg& valid_arg,
                       const OptSpanArg& half_life_arg) {
  std::string model_text = arg_str(model_arg, "model");
  const std::uint64_t top_k = arg_u64(top_k_arg, "top_k");
  auto model = vector::model_name(std::move(model_text));
  // The query is coerced to an embedding before the trip, so a malformed query raises even with
  // top_k 0.
  auto query = values::coerce_embedding(query_arg);
  auto valid = timestamps::to_canonical_opt(valid_arg);
  auto half_life = timestamps::half_life(half_life_arg);
  // All arguments are converted before this check, so a bad argument raises even with top_k 0;
  // only the search itself is skipped.
  if (top_k == 0) return py::list();
  auto hits = read_on(self, [&](sqlite::Connection& reader) {
    return orlith::vector::search::search_vector(reader, model, query, top_k, valid, half_life);
  });
  return vector_hits(std::move(hits));
}

py::list keyword_search(PyDatabase& self, const StrArg& query_arg, const IntArg& top_k_arg, const BoolArg& raw_arg,
                        const InstantArg& valid_arg, const OptSpanArg& half_life_arg) {
  std::string query = arg_str(query_arg, "query");
  const std::uint64_t top_k = arg_u64(top_k_arg, "top_k");
  const bool raw = arg_bool(raw_arg, "raw");
  // Unless raw, the text is escaped by escape_fts5_query before the search; a raw query reaches
  // the full-text index as written.
  if (!raw) query = orlith::vector::hybrid::escape_fts5_query(query);
  auto valid = timestamps::to_canonical_opt(valid_arg);
  auto half_life = timestamps::half_life(half_life_arg);
  // As in search_vector, top_k 0 returns an empty list only after every argument has been
  // converted.
  if (top_k == 0) return py::list();
  auto hits = read_on(self, [&](sqlite::Connection& reader) {
    return orlith::vector::hybrid::keyword_search(reader, query, top_k, valid, half_life);
  });
  py::list out;
  // Each hit becomes a (concept_id, rank) tuple, in the order the search returned them.
  for (const auto& hit : hits) out.append(py::make_tuple(text(hit.concept_id), py::float_(hit.rank)));
  return out;
}

py::list hybrid_search(PyDatabase& self, const StrArg& model_arg, const StrArg& text_arg,
                       const EmbeddingArg& vector_arg, const IntArg& top_k_arg, const OptIntArg& depth_arg,
                       const OptIntArg& rrf_arg, const BoolArg& raw_arg, const InstantArg& valid_arg,
                       const OptSpanArg& half_life_arg) {
  std::string model_text = arg_str(model_arg, "model");
  std::string query_text = arg_str(text_arg, "query_text");
  const std::uint64_t top_k = arg_u64(top_k_arg, "top_k");
  auto depth = arg_opt_u64(depth_arg, "depth");
  auto rrf_k = arg_opt_u64(rrf_arg, "rrf_k");
  const bool raw = arg_bool(raw_arg, "raw");
  // The model name is validated as the request is built, before any other field is set.
  orlith::vector::hybrid::HybridSearch request(vector::model_name(std::move(model_text)));
  request.query_vector = values::coerce_embedding(vector_arg);
  request.query_text = std::move(query_text);
  request.top_k = top_k;
  // depth stays optional; with None the search uses the larger of 5 × top_k and 50, so top_k 10
  // searches 50 per arm and top_k 20 searches 100.
  request.depth = depth;
  // rrf_k is written only when given, so None leaves the request's own default in place.
  if (rrf_k) request.rrf_k = *rrf_k;
  request.raw = raw;
  request.as_of_valid = timestamps::to_canonical_opt(valid_arg);
  request.half_life = timestamps::half_life(half_life_arg);
  // The request is fully built before top_k 0 returns an empty list, so every argument is still
  // checked.
  if (top_k == 0) return py::list();
  auto hits = read_on(self, [&](sqlite::Connection& reader) { return request.execute(reader); });
  py::list out;
  for (auto& hit : hits) out.append(py::cast(vector::PyVectorHit::of(std::move(hit))));
  return out;
}

py::tuple search_filtered(PyDatabase& self, const StrArg& model_arg, const EmbeddingArg& query_arg,
                          const StrArg& start_arg, const IntArg& depth_arg, const OptStrSequenceArg& types_arg,
                          const FloatArg& weight_arg, const IntArg& top_k_arg, const OptIntArg& budget_arg,
                          const OptIntArg& cap_arg, const StrategyArg& strategy_arg, const InstantArg& now_arg,
                          const InstantArg& valid_arg, const OptStrArg& branch_arg) {
  std::string model_text = arg_str(model_arg, "model");
  WalkArgs args = arg_walk(start_arg, depth_arg, types_arg, weight_arg);
  const std::uint64_t top_k = arg_u64(top_k_arg, "top_k");
  auto budget = arg_opt_u64(budget_arg, "byte_budget");
  auto cap = arg_opt_u64(cap_arg, "probe_cap");
  const auto* strategy_value = arg_opt_instance<vector::PyFilterStrategy>(strategy_arg, "strategy", "FilterStrategy");
  const auto strategy = strategy_value != nullptr ? std::optional(strategy_value->strategy) : std::nullopt;
  args.branch = arg_opt_str(branch_arg, "branch");
  auto model = vector::model_name(std::move(model_text));
  auto query = values::coerce_embedding(query_arg);
  const auto now = instant_arg(now_arg);
  auto valid = timestamps::to_canonical_opt(valid_arg);
  // The candidate walk uses no attribute mode, no recorded instant and no row limit; the valid
  // instant goes into the walk, and the request bounds the ranking by it too.
  orlith::graph::vector_filter::FilteredVectorSearch request{
      graph::builder(std::move(args.start), args.max_depth, std::move(args.edge_types), std::nullopt,
                     args.min_weight, std::move(valid), std::nullopt, std::move(args.branch), std::nullopt),
      std::move(model),
      std::move(query),
      top_k,
      budget.value_or(kDefaultFilterBudget),
      cap.value_or(kDefaultProbeCap),
      strategy};
  // As in walk(), the clock is read before the reader is leased, inside one trip.
  auto answer = read_at(self, now, [&](sqlite::Connection& reader, const std::string& at) {
    return request.execute_explained(reader, at);
  });
  // The pair is (hits, plan): the hits as VectorHit objects and the cost estimate wrapped in a
  // PyCostEstimate.
  return py::make_tuple(vector_hits(std::move(answer.first)), py::cast(vector::PyCostEstimate{answer.second}));
}

py::object reconstruct(PyDatabase& self, const InstantArg& ts_arg) {
  // The instant is made canonical before the trip, so a malformed one raises InvalidTimestampError
  // without touching the handle.
  const std::string ts = timestamps::to_canonical(ts_arg);
  auto state = self.with_db([&](Database& db) { return db.reconstruct(ts); });
  return py::cast(temporal::PyMaterializedState{std::move(state)});
}

py::object reconstruct_on(PyDatabase& self, const InstantArg& ts_arg, const StrArg& branch_arg) {
  // The branch is converted before the instant; its text is passed to the BranchId constructor as
  // given.
  std::string branch = arg_str(branch_arg, "branch");
  const std::string ts = timestamps::to_canonical(ts_arg);
  const orlith::branch::BranchId lineage(std::move(branch));
  auto state = self.with_db([&](Database& db) { return db.reconstruct_on(ts, lineage); });
  return py::cast(temporal::PyMaterializedState{std::move(state)});
}

py::object verify_snapshot_chain(PyDatabase& self, const InstantArg& ts_arg) {
  const std::string ts = timestamps::to_canonical(ts_arg);
  // verify_snapshot_chain folds the whole log through the handle; the ChainCheck result is wrapped
  // as returned.
  auto check = self.with_db([&](Database& db) { return db.verify_snapshot_chain(ts); });
  return py::cast(temporal::PyChainCheck{std::move(check)});
}

py::object verify_last_link(PyDatabase& self) {
  auto check = self.with_db([](Database& db) { return db.verify_last_link(); });
  // When the engine yields no check, None is returned, which the docstring ties to fewer than two
  // snapshots.
  if (!check) return py::none();
  return py::cast(temporal::PyChainCheck{std::move(*check)});
}

py::list ancestry(PyDatabase& self, const StrArg& branch_arg) {
  std::string branch = arg_str(branch_arg, "branch");
  // The branch text is passed to the engine as given; ancestry_to_py turns each step into a tuple.
  auto steps = self.with_db([&](Database& db) { return db.ancestry(branch); });
  return branch::ancestry_to_py(steps);
}

py::list branches(PyDatabase& self) {
  return branch::branches_to_py(self.with_db([](Database& db) { return db.branches(); }));
}

py::list diff(PyDatabase& self, const StrArg& a_arg, const StrArg& b_arg) {
  std::string a_text = arg_str(a_arg, "a");
  std::string b_text = arg_str(b_arg, "b");
  // Both names are validated by branch_id before the trip, so a malformed one raises before
  // anything is read.
  auto a = branch::branch_id(std::move(a_text));
  auto b = branch::branch_id(std::move(b_text));
  auto rows = self.with_db([&](Database& db) { return db.diff(a, b); });
  return branch::divergences_to_py(std::move(rows));
}

py::list query_as_of_edges(PyDatabase& self, const InstantArg& ts_arg, const OptStrArg& branch_arg) {
  // The branch is converted before the instant; a None instant becomes the ledger clock's reading
  // inside the trip.
  auto branch = arg_opt_str(branch_arg, "branch");
  const auto ts = instant_arg(ts_arg);
  auto edges = read_at(self, ts, [&](sqlite::Connection& reader, const std::string& at) {
    // The query runs on the leased reader at `at`; a None branch reads the trunk.
    return orlith::temporal::as_of::query_as_of_edges_on(reader, at, branch);
  });
  return temporal::edges_to_py(edges);
}

py::list edges(PyDatabase& self, const Typed<"orlith.ReadPlan">& plan_arg) {
  // The plan's value is copied out of its wrapper, as in assert_edge.
  const auto plan = arg_instance<plan::PyReadPlan>(plan_arg, "plan", "ReadPlan").value;
  // A plan without a valid instant reads at the ledger clock's reading, which the handle
  // takes inside the same trip so a later write stamps after it.
  auto beliefs = self.with_db([&](Database& db) { return db.edges(plan); });
  return temporal::beliefs_to_py(beliefs);
}

py::list registered_models(PyDatabase& self) {
  // registered_models is passed as the read itself, running on a leased reader.
  auto models = read_on(self, orlith::vector::registry::registered_models);
  py::list out;
  // Each name's str() is turned into a Python str, in the order the registry returned them.
  for (const auto& model : models) out.append(text(model.str()));
  return out;
}

std::uint64_t declared_dimension(PyDatabase& self, const StrArg& model_arg) {
  // The name is validated before the trip, so a malformed one raises InvalidModelNameError without
  // touching the handle.
  auto model = vector::model_name(arg_str(model_arg, "model"));
  return read_on(self, [&](sqlite::Connection& reader) {
    return orlith::vector::registry::declared_dimension(reader, model);
  });
}

// ---- diagnostic queries --------------------------------------------------------------------

// The diagnostic road: the call road with `diag_lock` taken inside the shared lock, so
// diagnostic calls run one at a time while every other call stays concurrent. A
// caller's statement may run for ever, so Ctrl-C (and close) stops it, started or not.
std::vector<connection::SqlRow> diagnostic_rows(PyDatabase& self, std::string sql,
                                                std::vector<sqlite::Value> params) {
  // A fresh DiagnosticCancel per call; the watch's second lambda cancels it when a signal arrives.
  connection::DiagnosticCancel cancel;
  // When take_diagnostic_hold yields a hold, the cancel is told to pause before the statement's
  // first step with it.
  if (auto hold = runtime::take_diagnostic_hold()) cancel.pause_before_first_step(std::move(hold));
  runtime::SignalWatch watch;
  // Optional because it is assigned inside the try and read after it; it is engaged whenever the
  // code reaches the return.
  std::optional<std::vector<connection::SqlRow>> rows;
  try {
    rows = self.with_db([&](Database& db) {
      // diag_lock is taken inside with_db's lambda, after the call road has been entered, and
      // released by the lock_guard when the lambda returns.
      std::lock_guard serial(self.diag_lock);
      // watch.run runs the statement and calls cancel.cancel() on a signal, so a statement that
      // has not begun or never ends can still be stopped.
      return watch.run([&] { return connection::diagnostic_rows(db.diagnostic(), sql, params, cancel); },
                       [&] { cancel.cancel(); });
    });
  } catch (const py::error_already_set&) {
    // The statement's "interrupted" gives way to the KeyboardInterrupt behind it.
    watch.raise_if_signalled();
    // With no signal pending, the engine's exception propagates unchanged.
    throw;
  }
  // Checked again on success, so a signal that arrived while the statement still finished raises
  // rather than being lost.
  watch.raise_if_signalled();
  return std::move(*rows);
}

py::list diagnostic_query(PyDatabase& self, const StrArg& sql_arg, const ParamsArg& params_arg) {
  std::string sql = arg_str(sql_arg, "sql");
  std::vector<sqlite::Value> params;
  // None binds no parameters; otherwise any iterable, each item converted by py_to_value in order
  // and bound by position.
  if (!params_arg.is_none()) {
    for (py::handle item : py::iter(params_arg)) params.push_back(rows::py_to_value(item));
  }
  return rows::rows_to_py(diagnostic_rows(self, std::move(sql), std::move(params)));
}

py::list explain(PyDatabase& self, const StrArg& sql_arg) {
  // The statement is prefixed, so "SELECT 1" runs as "EXPLAIN QUERY PLAN SELECT 1" on the
  // diagnostic road.
  const std::string statement = fmt::format("EXPLAIN QUERY PLAN {}", arg_str(sql_arg, "sql"));
  py::list details;
  for (const auto& row : diagnostic_rows(self, statement, {})) {
    // Only the last column of each plan row is kept, and only when it holds text; an empty row or
    // a non-text last column is skipped.
    const std::string* detail = row.empty() ? nullptr : std::get_if<std::string>(&row.back());
    if (detail != nullptr) details.append(text(*detail));
  }
  return details;
}

// ---- registration -------------------------------------------------------------------------

void register_lifecycle(py::class_<PyDatabase, std::unique_ptr<PyDatabase>>& cls) {
  // snapshot_every_entries defaults to the int 10000, shown as "..." in the text signature; every
  // option after path is keyword-only.
  cls.def_static("open", &open,
                 "open(path, *, snapshot_every_entries=..., snapshot_poll_seconds=5.0, wal_autocheckpoint=None, "
                 "writer_cache_size=None, reader_cache_size=None, future_stamps=None)\n--\n\n"
                 "Opens (creating when missing) the ledger at `path`, a str or path object, and returns its handle; "
                 "close it with close(), or use the handle in a with block.\n\n"
                 "`snapshot_every_entries`: a snapshot is written after this many new log entries (10000 when not "
                 "given), checked every `snapshot_poll_seconds` (5.0); None runs without a snapshot cadence, and the "
                 "poll is then not checked. `wal_autocheckpoint`: None leaves the WAL to the engine, which copies it "
                 "into the database file on a thread of its own, so writes seldom wait for a checkpoint, and starts "
                 "it over at about 64 MiB unless a long read holds it back; a positive number of pages instead sets the threshold of SQLite's automatic checkpoint, which then runs in the writes "
                 "themselves, and \"disabled\" turns that off (then call checkpoint() yourself, or the WAL grows "
                 "without bound). `writer_cache_size`, `reader_cache_size`: SQLite's "
                 "cache_size for the write connection and for each reading one (negative: KiB; positive: pages); "
                 "None keeps SQLite's default, 2 MB at most. Every thread that reads at once has a reading "
                 "connection and a cache of its own: for deep reads on many threads, -8192 (8 MiB each) reads "
                 "faster at the cost of memory (depth-3 walks over 100,000 links from 8 threads: about 6,400 "
                 "walks/s at a 139 MiB peak, against 5,970 at 88 MiB with the default; from 1 thread 1,380 "
                 "against 1,210). "
                 "`future_stamps`: how far past the wall clock the newest stored stamp may lie: None for a day, a "
                 "number of seconds, or \"allow\" to open such a file anyway (for reading: writes would inherit the "
                 "stamp). The same rule holds while the handle is open: a write (an archive session, archive_branch() "
                 "and rehydrate() too) that would follow a stamp another handle stored past it raises "
                 "FutureRecordedAtError and writes nothing.\n\n"
                 "Raises ValueError or TypeError for an option out of range (nothing is opened), "
                 "FutureRecordedAtError for a file whose newest stamp lies past the tolerance, MigrationError when "
                 "the file's schema cannot be brought up to date, and EngineError when the file cannot be opened.",
                 py::arg("path"), py::kw_only(), py::arg("snapshot_every_entries") = py::int_(10'000),
                 py::arg("snapshot_poll_seconds") = py::float_(5.0), py::arg("wal_autocheckpoint") = py::none(),
                 py::arg("writer_cache_size") = py::none(), py::arg("reader_cache_size") = py::none(),
                 py::arg("future_stamps") = py::none());
  // The test hook takes path and clock positionally and the cadence options as keywords, with the
  // same defaults as open.
  cls.def_static("_open_with_clock", &open_with_clock,
                 "_open_with_clock(path, clock, *, snapshot_every_entries=..., snapshot_poll_seconds=5.0)\n--\n\n"
                 "Opens the ledger stamping with a _FakeClock, shared with the caller. A test hook.",
                 py::arg("path"), py::arg("clock"), py::kw_only(),
                 py::arg("snapshot_every_entries") = py::int_(10'000),
                 py::arg("snapshot_poll_seconds") = py::float_(5.0));
  // close's timeout is an optional float; None waits without bound.
  cls.def("close", &close,
          "close($self, timeout=None)\n--\n\n"
          "Waits for the calls in flight, then stops the write actor and writes the final snapshot; returns None. "
          "New calls are refused from the moment close begins, and a diagnostic call in flight is "
          "interrupted; a second close returns at once.\n\n"
          "`timeout`: None waits as long as it takes; a number of seconds bounds the wait for the calls in flight, "
          "and when it passes CloseTimeoutError is raised with nothing cancelled: the handle stays closing, and "
          "close() again resumes the wait. Called from inside a call on this handle, by a progress callable or a "
          "signal handler that call runs on its thread, close() cannot wait for it and raises CloseTimeoutError at "
          "once, the handle left closing. Raises ValueError for a negative or NaN timeout (the handle stays open), "
          "and WriterStoppedError when the write actor did not shut down cleanly (the handle is closed all the "
          "same).",
          py::arg("timeout") = py::none());
  // reference policy: __enter__ returns the object already owned by Python, so the with target is
  // the handle itself.
  cls.def("__enter__", &enter, "__enter__($self)\n--\n\nReturns the handle itself.",
          py::return_value_policy::reference);
  cls.def("__exit__", &exit, "__exit__($self, exc_type=None, exc_value=None, traceback=None)\n--\n\n"
          "Closes the handle (close() without a timeout) and returns False, so an exception from the with block "
          "propagates.",
          py::arg("exc_type") = py::none(), py::arg("exc_value") = py::none(), py::arg("traceback") = py::none());
  // The three flags are atomic loads made without the call road, so they answer while close() is
  // waiting and after it.
  cls.def_property_readonly(
      "is_closing", [](const PyDatabase& self) { return self.closing.load(); },
      "Whether close() has begun (including one that timed out).");
  cls.def_property_readonly(
      "in_flight", [](const PyDatabase& self) { return self.in_flight.load(); },
      "The calls on their way through the handle now; a sample.");
  cls.def_property_readonly(
      "is_closed", [](const PyDatabase& self) { return self.closed.load(); },
      "Whether close() has taken the engine handle.");
  // path reads self.path, kept on the PyDatabase, so it answers after close when the engine handle
  // is gone.
  cls.def_property_readonly(
      "path", [](const PyDatabase& self) { return to_pathlib(std::filesystem::path(self.path)); },
      "The path the ledger was opened with; answers after close too.");
  cls.def_property_readonly(
      "archive_path",
      [](PyDatabase& self) {
        // archive_path goes through with_db, so unlike path it is refused once close() has begun.
        auto path = self.with_db([](Database& db) -> Result<std::filesystem::path> { return db.archive_path(); });
        return to_pathlib(path);
      },
      "The cold archive beside the ledger.");
  cls.def_property_readonly(
      "snapshots_dir",
      [](PyDatabase& self) {
        auto path = self.with_db([](Database& db) -> Result<std::filesystem::path> { return db.snapshots_dir(); });
        return to_pathlib(path);
      },
      "The directory of the ledger's snapshots.");
  cls.def_property_readonly(
      "schema_version",
      [](PyDatabase& self) {
        // schema_version also goes through with_db and so is refused once close() has begun.
        return self.with_db([](Database& db) -> Result<std::uint32_t> { return db.schema_version(); });
      },
      "The ledger file's schema version.");
}

void register_writes(py::class_<PyDatabase, std::unique_ptr<PyDatabase>>& cls) {
  // The write methods register in the order vars(Database) lists them, ahead of the chunked writes
  // added in bulk.h.
  cls.def("assert_edge", &assert_edge,
          "assert_edge($self, edge)\n--\n\n"
          "Records `edge`, an EdgeAssertion, under one new stamp; returns None.\n\n"
          "Raises NotFoundError when an endpoint is not a concept, OverlappingIntervalError when the interval "
          "overlaps a stored one of the same relationship, SingleOpenViolationError when the relationship already "
          "has an open interval, and UnknownBranchError for a lineage that is not registered.", py::arg("edge"));
  cls.def("retire_edge", &retire_edge,
          "retire_edge($self, source, target, edge_type, valid_from, valid_to, *, branch=None)\n--\n\n"
          "Closes the open interval of the relationship (`source`, `target`, `edge_type`) that starts at "
          "`valid_from`, ending it at `valid_to`; returns None. Instants are aware datetimes or canonical text. With "
          "`branch` the lineage writes its own closing row, and its ancestor's row is untouched.\n\n"
          "Raises ValueError when `valid_to` is None (an open end is no retirement), InvalidTimestampError for an "
          "instant that is not canonical, InvalidBranchIdError for a malformed lineage name, NotFoundError when no "
          "open interval matches, and UnknownBranchError for a lineage that is not registered.",
          py::arg("source"), py::arg("target"), py::arg("edge_type"), py::arg("valid_from"), py::arg("valid_to"),
          py::kw_only(), py::arg("branch") = py::none());
  cls.def("upsert_concept", &upsert_concept,
          "upsert_concept($self, concept)\n--\n\n"
          "Inserts or replaces `concept`, a ConceptUpsert holding the concept's full desired state, under one new "
          "stamp; returns None.\n\n"
          "Raises UnknownBranchError for a lineage that is not registered, and CrossLineageError when a lineage "
          "restates a concept another lineage holds.",
          py::arg("concept"));
  cls.def("write_bulk_atomic", &write_bulk_atomic,
          "write_bulk_atomic($self, edges)\n--\n\n"
          "Writes every edge of `edges`, a sequence of EdgeAssertion, in one transaction under one stamp, or none of "
          "them; returns the rows written. The write actor is held for the whole batch (estimate_bulk_hold() "
          "predicts how long, and a hold past BULK_ATOMIC_WARN_HOLD is logged): bulk_import() writes large batches "
          "in chunks instead.\n\n"
          "Raises what assert_edge() raises, and OverlappingIntervalError with `within_batch` True when two edges of "
          "the batch collide; after any refusal nothing of the batch is stored.",
          py::arg("edges"));
}

void register_reads(py::class_<PyDatabase, std::unique_ptr<PyDatabase>>& cls) {
  // traverse_ids is traverse_ids_with with explained False, so it returns the id list alone.
  cls.def(
      "traverse_ids",
      [](PyDatabase& self, const StrArg& start, const IntArg& depth, const OptStrSequenceArg& types,
         const FloatArg& weight, const InstantArg& valid, const InstantArg& recorded,
         const OptStrArg& branch, const OptIntArg& limit, const InstantArg& now) {
        return traverse_ids_with(self, false, start, depth, types, weight, valid, recorded, branch, limit, now);
      },
      "traverse_ids($self, start_node, *, max_depth=2, edge_types=None, min_weight=0.0, as_of_valid=None, "
      "as_of_recorded=None, branch=None, limit=None, now=None)\n--\n\n"
      "The identifiers of the concepts a walk from `start_node` reaches within `max_depth` hops, ascending.\n\n"
      "`edge_types` follows only edges of those types (None or []: every type) and `min_weight` only edges at least "
      "that heavy. `as_of_valid` walks the edges valid at that instant (None: at `now`); `as_of_recorded` walks the "
      "belief as it was recorded at that instant, folding the transaction log; `branch` walks one lineage's belief. "
      "`limit` bounds the rows the walk reads, not the ids it returns (traverse_ids_explained() says whether it cut "
      "the walk short). `now` is the instant the walk takes as the present (None: the ledger clock's reading).\n\n"
      "Raises UnknownBranchError for a lineage that is not registered, and RecordedInstantUnreachableError when "
      "`as_of_recorded` lies below what the hot log still covers (reconstruct() answers there).",
      py::arg("start_node"), py::kw_only(), py::arg("max_depth") = 2, py::arg("edge_types") = py::none(),
      py::arg("min_weight") = 0.0, py::arg("as_of_valid") = py::none(), py::arg("as_of_recorded") = py::none(),
      py::arg("branch") = py::none(), py::arg("limit") = py::none(), py::arg("now") = py::none());
  // traverse_ids_explained passes explained True and returns the (ids, truncated) pair.
  cls.def(
      "traverse_ids_explained",
      [](PyDatabase& self, const StrArg& start, const IntArg& depth, const OptStrSequenceArg& types,
         const FloatArg& weight, const InstantArg& valid, const InstantArg& recorded,
         const OptStrArg& branch, const OptIntArg& limit, const InstantArg& now) {
        return traverse_ids_with(self, true, start, depth, types, weight, valid, recorded, branch, limit, now);
      },
      "traverse_ids_explained($self, start_node, *, max_depth=2, edge_types=None, min_weight=0.0, "
      "as_of_valid=None, as_of_recorded=None, branch=None, limit=None, now=None)\n--\n\n"
      "(ids, truncated): traverse_ids() with the same arguments, and whether `limit` cut the walk short; the id list "
      "can then be shorter than the limit.",
      py::arg("start_node"), py::kw_only(), py::arg("max_depth") = 2, py::arg("edge_types") = py::none(),
      py::arg("min_weight") = 0.0, py::arg("as_of_valid") = py::none(), py::arg("as_of_recorded") = py::none(),
      py::arg("branch") = py::none(), py::arg("limit") = py::none(), py::arg("now") = py::none());
  cls.def("traverse", &traverse,
          "traverse($self, start_node, *, max_depth=2, edge_types=None, min_weight=0.0, attribute_mode=None, "
          "as_of_valid=None, as_of_recorded=None, branch=None, limit=None, now=None)\n--\n\n"
          "The NodeAttributes (id, title, content, embedding_model) of the concepts a walk from `start_node` "
          "reaches, in ascending id order; the walk arguments are traverse_ids()'s. `attribute_mode` says whose text "
          "comes back: AttributeMode.CURRENT the live text, AttributeMode.AT_TIME the text believed at the walk's "
          "instants.\n\n"
          "Raises AttributeModeUnstatedError when `as_of_valid` or `as_of_recorded` is given without an "
          "`attribute_mode`, ValueError for AttributeMode.OMIT (traverse_ids() is what OMIT is for), "
          "UnknownBranchError for a lineage that is not registered, and RecordedInstantUnreachableError when "
          "`as_of_recorded` lies below what the hot log still covers (reconstruct() answers there).",
          py::arg("start_node"), py::kw_only(), py::arg("max_depth") = 2, py::arg("edge_types") = py::none(),
          py::arg("min_weight") = 0.0, py::arg("attribute_mode") = py::none(), py::arg("as_of_valid") = py::none(),
          py::arg("as_of_recorded") = py::none(), py::arg("branch") = py::none(), py::arg("limit") = py::none(),
          py::arg("now") = py::none());
  cls.def("load_subgraph", &load_subgraph,
          "load_subgraph($self, start_node, max_hops, byte_budget, *, edge_types=None, min_weight=None, "
          "as_of_valid=None, as_of_recorded=None, branch=None, now=None, content=False)\n--\n\n"
          "Loads the neighbourhood of `start_node` within `max_hops` hops, built within `byte_budget` bytes, as a "
          "Subgraph for the graph algorithms. The walk arguments are traverse_ids()'s. `min_weight` None keeps every "
          "edge and refuses a negative weight; a number leaves out the edges below it. `content` True loads the "
          "concepts' contents too, charged to the budget.\n\n"
          "Raises SubgraphTooLargeError when the neighbourhood does not fit `byte_budget`, NegativeEdgeWeightError "
          "for a negative weight without a floor, UnknownBranchError for a lineage that is not registered, and "
          "RecordedInstantUnreachableError when `as_of_recorded` lies below what the hot log still covers "
          "(reconstruct() answers there).",
          py::arg("start_node"), py::arg("max_hops"), py::arg("byte_budget"), py::kw_only(),
          py::arg("edge_types") = py::none(), py::arg("min_weight") = py::none(), py::arg("as_of_valid") = py::none(),
          py::arg("as_of_recorded") = py::none(), py::arg("branch") = py::none(), py::arg("now") = py::none(),
          py::arg("content") = false);
  cls.def("reconstruct", &reconstruct,
          "reconstruct($self, ts)\n--\n\n"
          "The whole believed state at `ts` (an aware datetime or canonical text; None: the open end) as a "
          "MaterializedState, folded from the newest snapshot before it and the log, archived history included.\n\n"
          "Raises InvalidTimestampError for a naive datetime or malformed text, and ReplayCorruptError, "
          "SnapshotCorruptError or SnapshotIncompatibleError when history cannot be read.", py::arg("ts"));
  cls.def("reconstruct_on", &reconstruct_on,
          "reconstruct_on($self, ts, branch)\n--\n\n"
          "The believed state at `ts` as lineage `branch` saw it: its own rows and its ancestors' up to their fork "
          "points. Raises UnknownBranchError for a lineage that is not registered, and what reconstruct() raises.",
          py::arg("ts"), py::arg("branch"));
  cls.def("ancestry", &ancestry,
          "ancestry($self, branch)\n--\n\n"
          "(lineage, distance, cutoff) of `branch` and each of its ancestors, nearest first: distance 0 and cutoff "
          "None for `branch` itself, then each ancestor with the instant up to which `branch` sees it. Raises "
          "UnknownBranchError for a lineage that is not registered.",
          py::arg("branch"));
  cls.def("edges", &edges, "edges($self, plan)\n--\n\n"
          "The edges believed under `plan`, a ReadPlan (lineage, valid instant, recorded instant, row limit), as "
          "(source, target, edge_type, valid_from, valid_to, lineage) tuples, `valid_to` None when open. A plan "
          "without `valid` reads at the ledger clock's reading.\n\n"
          "Raises UnknownBranchError for a lineage that is not registered, and RecordedInstantUnreachableError when "
          "`plan.recorded` lies below what the hot log still covers.", py::arg("plan"));
  cls.def("query_as_of_edges", &query_as_of_edges,
          "query_as_of_edges($self, ts=None, *, branch=None)\n--\n\n"
          "The edges valid at `ts` (None: the ledger clock's reading) under current belief, on the trunk or on "
          "`branch`, as (source, target, edge_type, valid_from, valid_to) tuples, `valid_to` None when open. Raises "
          "UnknownBranchError for a lineage that is not registered.",
          py::arg("ts") = py::none(), py::kw_only(), py::arg("branch") = py::none());
}

void register_lineage(py::class_<PyDatabase, std::unique_ptr<PyDatabase>>& cls) {
  // The lineage methods: archive sessions, lineage management and model registration.
  cls.def("archive", &archive,
          "archive($self, cutoff)\n--\n\n"
          "Moves the history superseded before `cutoff` (an aware datetime or canonical text) out of the hot tables "
          "and the transaction log into the cold archive beside the ledger, in one archive session; returns its "
          "ArchiveReport. reconstruct() still answers for archived instants; a walk with `as_of_recorded` below the "
          "new horizon raises RecordedInstantUnreachableError.\n\n"
          "Raises InvalidTimestampError for a malformed cutoff; ReplayCorruptError when the archive file beside the "
          "ledger belongs to another ledger, is the ledger file itself or no regular file, lacks log rows this ledger "
          "moved out (the message names them), or is missing, empty or without a log once the ledger has moved "
          "anything out; and FutureRecordedAtError when another writer stored a stamp past the future_stamps "
          "tolerance (the call is refused as a write is, nothing moves). Nothing moves on any of them.",
          py::arg("cutoff"));
  cls.def("archive_branch", &archive_branch,
          "archive_branch($self, branch)\n--\n\n"
          "Moves the whole lineage `branch` into the cold archive and forgets it; returns the ArchiveReport.\n\n"
          "Raises InvalidBranchIdError for a malformed name, UnknownBranchError for one that is not registered, and "
          "BranchNotArchivableError for the trunk, a lineage with descendants, or one whose concepts another lineage "
          "still uses (its `reason` says which); ReplayCorruptError for an archive file archive() refuses (another "
          "ledger's, the ledger file itself, no regular file, one lacking moved log rows, or a missing, empty or "
          "log-less one once the ledger has moved anything out); and FutureRecordedAtError when another writer stored "
          "a stamp past the future_stamps tolerance (the call is refused as a write is, nothing moves). Nothing moves "
          "on any of them.",
          py::arg("branch"));
  cls.def("rehydrate", &rehydrate,
          "rehydrate($self, ids)\n--\n\n"
          "Brings the concepts named in `ids`, a sequence of identifiers (never one str), back from the cold archive "
          "into the hot tables; returns a RehydrateReport. Identifiers the archive does not hold are skipped.\n\n"
          "Raises BranchArchivedError when a concept's lineage was forgotten by archive_branch() (fork() it again "
          "first); ReplayCorruptError when the archive file belongs to another ledger, is the ledger file itself or "
          "lacks log rows this ledger moved out, or is missing, empty, without a log or no regular file while the "
          "ledger has moved log rows or concepts out (with nothing moved out, no archive has nothing to give back); "
          "and FutureRecordedAtError when another writer stored a stamp past the future_stamps tolerance (the call is "
          "refused as a write is, nothing moves). Nothing is written on any of them. "
          "A concept whose lineage's name was forked again comes onto the new lineage, recorded at this call: the new "
          "lineage's past before it does not show the concept.",
          py::arg("ids"));
  cls.def("archive_windowed", &archive_windowed,
          "archive_windowed($self, cutoff, window)\n--\n\n"
          "The work of archive(cutoff) cut into sessions of one `window` each (a timedelta or seconds), from the "
          "oldest hot stamp on; one ArchiveReport per session, in the order they ran. Between sessions other writes "
          "run.\n\n"
          "Raises ValueError or TypeError for a window that is not a positive span, ArchiveWindowError for one "
          "that would plan more than MAX_ARCHIVE_SESSIONS sessions, and what archive() raises (ReplayCorruptError, "
          "FutureRecordedAtError) from the first session refused; the sessions before it stay done.",
          py::arg("cutoff"), py::arg("window"));
  cls.def("verify_snapshot_chain", &verify_snapshot_chain,
          "verify_snapshot_chain($self, ts)\n--\n\n"
          "Reconstructs `ts` (None: the open end) twice, through the snapshots and by folding the log from its "
          "beginning, and compares the two; returns a ChainCheck, whose diverged() is the answer. It folds the whole "
          "log: a diagnostic, not a per-request check. Raises ReplayCorruptError, SnapshotCorruptError or "
          "SnapshotIncompatibleError when the log or a snapshot cannot be read.",
          py::arg("ts"));
  cls.def("verify_last_link", &verify_last_link,
          "verify_last_link($self)\n--\n\n"
          "Re-derives the newest snapshot from the one before it and compares the two; returns a ChainCheck, or None "
          "while there are fewer than two snapshots.");
  // frm defaults to "main", the trunk's name.
  cls.def("fork", &fork,
          "fork($self, name, frm=\"main\")\n--\n\n"
          "Creates lineage `name`, forked from `frm` at the ledger clock's reading, and returns its Branch. The new "
          "lineage sees `frm`'s history up to and including the fork instant and nothing `frm` records later.\n\n"
          "Raises InvalidBranchIdError for a malformed name (`name` is checked first), UnknownBranchError when `frm` "
          "is not registered, BranchExistsError when `name` is taken (\"main\" included), and "
          "ForkPrecedesParentError when the fork instant would precede `frm`'s own.",
          py::arg("name"), py::arg("frm") = "main");
  cls.def("branches", &branches,
          "branches($self)\n--\n\n"
          "Every lineage as a Branch: the trunk first, then the forks in creation order.");
  cls.def("diff", &diff, "diff($self, a, b)\n--\n\n"
          "What lineage `a` believes that lineage `b` lacks or holds differently: Divergence rows ordered by edge "
          "key. Raises InvalidBranchIdError for a malformed name, before anything is read, and UnknownBranchError "
          "for one that is not registered.",
          py::arg("a"), py::arg("b"));
  cls.def("register_model", &register_model,
          "register_model($self, model, dim)\n--\n\n"
          "Registers embedding model `model` with dimension `dim`, which every embedding stored or searched under it "
          "must have; returns None. A model name is 1 to 48 bytes: a lowercase ASCII letter, then lowercase letters, "
          "digits and \"_\". Raises InvalidModelNameError for a malformed name, before the handle is touched, and "
          "OverflowError for a negative `dim`.",
          py::arg("model"), py::arg("dim"));
  cls.def("registered_models", &registered_models,
          "registered_models($self)\n--\n\n"
          "The registered embedding model names, in name order.");
  cls.def("declared_dimension", &declared_dimension,
          "declared_dimension($self, model)\n--\n\n"
          "The dimension `model` was registered with. Raises InvalidModelNameError for a malformed name and "
          "ModelNotRegisteredError for a model that was never registered.", py::arg("model"));
}

void register_search(py::class_<PyDatabase, std::unique_ptr<PyDatabase>>& cls) {
  // The search methods, registered after upsert_embeddings so the embedding methods stay together.
  cls.def("search_vector", &search_vector,
          "search_vector($self, model, query, *, top_k=10, as_of_valid=None, half_life=None)\n--\n\n"
          "The `top_k` concepts whose `model` embeddings lie nearest to `query` (a sequence of floats, or packed "
          "little-endian float32 bytes), as VectorHit objects closest first: `score` is the cosine distance, smaller "
          "is closer. Retired concepts are left out; `top_k` 0 returns [] at once.\n\n"
          "`as_of_valid`: only the concepts valid at that instant. `half_life` (a timedelta or seconds; it needs "
          "`as_of_valid`, the instant age is measured from): each hit is rescored by the age of what it matched, its "
          "weight halving with every `half_life` of age.\n\n"
          "Raises InvalidModelNameError, ModelNotRegisteredError, DimMismatchError for a query whose length is not "
          "the model's dimension, and HalfLifeWithoutInstantError.",
          py::arg("model"), py::arg("query"), py::kw_only(), py::arg("top_k") = 10,
          py::arg("as_of_valid") = py::none(), py::arg("half_life") = py::none());
  cls.def("keyword_search", &keyword_search,
          "keyword_search($self, query, *, top_k=10, raw=False, as_of_valid=None, half_life=None)\n--\n\n"
          "(concept_id, rank) of the live concepts whose text matches `query`, best first: `rank` is the full-text "
          "index's bm25 value, negative and larger in magnitude for a better match; `top_k` 0 returns [] at once.\n\n"
          "`raw` False (the default) reads `query` as free text: only its runs of letters and digits are kept, each "
          "quoted, so punctuation is never read as query syntax. `raw` True hands `query` to the full-text index as "
          "a match expression, and EngineError reports one that does not parse. `as_of_valid` keeps the concepts "
          "valid at that instant; `half_life` (it needs `as_of_valid`) scales each rank towards zero by the age of "
          "what it matched, halving it with every `half_life` of age.\n\n"
          "Raises HalfLifeWithoutInstantError for a half-life without an instant.",
          py::arg("query"), py::kw_only(), py::arg("top_k") = 10, py::arg("raw") = false,
          py::arg("as_of_valid") = py::none(), py::arg("half_life") = py::none());
  cls.def("hybrid_search", &hybrid_search,
          "hybrid_search($self, model, query_text, query_vector, *, top_k=10, depth=None, rrf_k=None, raw=False, "
          "as_of_valid=None, half_life=None)\n--\n\n"
          "The vector arm (search_vector() of `query_vector` under `model`) and the keyword arm (keyword_search() of "
          "`query_text`) fused by reciprocal rank: at most `top_k` VectorHit objects, best first. `score` is the "
          "fused score, larger is better; `vector_rank` and `keyword_rank` are each arm's 1-based rank, None where "
          "that arm missed the concept.\n\n"
          "`depth`: the results each arm searches (None: the larger of 5 x top_k and 50). `rrf_k`: the rank "
          "constant, each arm adding 1 / (rrf_k + rank) (None: RRF_K, 60). `raw`, `as_of_valid` and `half_life` as "
          "in keyword_search().\n\n"
          "Raises ModelNotRegisteredError (the search never falls back to the keyword arm alone), DimMismatchError, "
          "HalfLifeWithoutInstantError, and EngineError for a raw query that does not parse.",
          py::arg("model"), py::arg("query_text"), py::arg("query_vector"), py::kw_only(), py::arg("top_k") = 10,
          py::arg("depth") = py::none(), py::arg("rrf_k") = py::none(), py::arg("raw") = false,
          py::arg("as_of_valid") = py::none(), py::arg("half_life") = py::none());
  cls.def("search_filtered", &search_filtered,
          "search_filtered($self, model, query, start_node, *, max_depth=2, edge_types=None, min_weight=0.0, "
          "top_k=10, byte_budget=None, probe_cap=None, strategy=None, now=None, as_of_valid=None, "
          "branch=None)\n--\n\n"
          "(hits, plan): the `top_k` concepts nearest to `query` under `model` among those a walk from `start_node` "
          "reaches, closest first as in search_vector(), and the CostEstimate of how the search combined the vector "
          "index with the walk. The walk arguments are traverse_ids()'s; `as_of_valid` bounds both the neighbourhood "
          "and the ranking.\n\n"
          "`byte_budget` (None: 64 MiB) bounds the candidate walk; `probe_cap` (None: 10000) the rows its probe "
          "counts. `strategy` forces a FilterStrategy; None lets the planner price both and take the cheaper.\n\n"
          "Raises ModelNotRegisteredError, DimMismatchError, SubgraphTooLargeError (the walk priced over "
          "`byte_budget`) and UnknownBranchError.",
          py::arg("model"), py::arg("query"), py::arg("start_node"), py::kw_only(), py::arg("max_depth") = 2,
          py::arg("edge_types") = py::none(), py::arg("min_weight") = 0.0, py::arg("top_k") = 10,
          py::arg("byte_budget") = py::none(), py::arg("probe_cap") = py::none(), py::arg("strategy") = py::none(),
          py::arg("now") = py::none(), py::arg("as_of_valid") = py::none(), py::arg("branch") = py::none());
}

void register_maintenance(py::class_<PyDatabase, std::unique_ptr<PyDatabase>>& cls) {
  // The maintenance and diagnostic methods, registered last before __repr__.
  cls.def("analyze", &analyze, "analyze($self)\n--\n\n"
          "Runs ANALYZE on the write connection, refreshing the query planner's statistics; returns None.");
  cls.def("optimize", &optimize, "optimize($self)\n--\n\n"
          "Runs PRAGMA optimize on the write connection; returns None.");
  cls.def("checkpoint", &checkpoint,
          "checkpoint($self)\n--\n\n"
          "Copies the WAL into the ledger file and returns a CheckpointReport of what it moved and what is left; "
          "is_complete() tells whether the WAL was fully reclaimed.");
  cls.def("audit_current", &audit_current,
          "audit_current($self)\n--\n\n"
          "0 when links_current agrees with the links it mirrors; raises CurrentDriftError otherwise, its `n` the "
          "number of disagreeing rows (rebuild_current() repairs them). It reads beside other reads, without waiting "
          "for the write actor.");
  cls.def("rebuild_current", &rebuild_current,
          "rebuild_current($self)\n--\n\n"
          "Rebuilds links_current from links in one transaction and returns a RebuildReport; `drift_after` 0 is "
          "success. The write actor is held for the whole rebuild: rebuild_current_chunked() lets writes go on.");
  cls.def("rebuild_current_chunked", &rebuild_current_chunked,
          "rebuild_current_chunked($self)\n--\n\n"
          "Rebuilds links_current through a shadow table in short turns while writes go on, and swaps it in at "
          "the end. RebuildInterruptedError when an archive session or a rehydration committed meanwhile, through "
          "any handle or process, or another handle began a chunked rebuild of its own (or another change of the "
          "schema, such as a model registered); links_current is then untouched: run it again.");
  cls.def("rebuild_fts", &rebuild_fts, "rebuild_fts($self)\n--\n\n"
          "Rebuilds the full-text index from the concepts; returns None.");
  cls.def("metrics", &metrics, "metrics($self)\n--\n\n"
          "What the write actor has held the write connection for, as a MetricsSnapshot. The counters are always "
          "real; .violations() is the place to start. It never waits for the write actor.");
  cls.def("diagnostic_query", &diagnostic_query,
          "diagnostic_query($self, sql, params=None)\n--\n\n"
          "Runs the first statement of `sql` read-only with `params` (any iterable of None, int, float, str or "
          "bytes) bound by position; returns its rows as tuples of the values as stored (a timestamp is its "
          "canonical text). Only reading is allowed: a statement that would write, attach, or change a setting "
          "raises EngineError, as does one that does not prepare. Ctrl-C and close() stop a statement that runs "
          "too long, one that has yet to start when they come included: Ctrl-C raises KeyboardInterrupt from the "
          "call, close() makes it raise EngineError. Diagnostic calls on one handle run one at a time; other calls "
          "go on beside them.\n\n"
          "Raises DiagnosticConnError when the read-only connection cannot be opened (the file is gone, say).",
          py::arg("sql"), py::arg("params") = py::none());
  cls.def("explain", &explain,
          "explain($self, sql)\n--\n\n"
          "The detail text of each row of the query plan of `sql` (EXPLAIN QUERY PLAN), run on the diagnostic "
          "connection as diagnostic_query() runs; raises EngineError for a statement that does not prepare.",
          py::arg("sql"));
}

}  // namespace

PyDatabase::~PyDatabase() {
  // An empty inner means close() already took the engine handle, or it was never filled, and there
  // is nothing to release or warn about.
  if (!inner) return;
  if (inherited()) {
    // The engine handle came with a fork: its threads do not exist in this process, and
    // closing its connections here would act on the parent's files (a checkpoint, the
    // write-ahead log deleted). It is left as it is, never released.
    [[maybe_unused]] auto* abandoned = new std::optional<Database>(std::move(inner));
    // The inherited handle is left where the heap holds it, and no warning is issued for it.
    return;
  }
  py::error_scope keep;  // a pending exception of the collector must survive the warning
  {
    // The ReleasedLock covers only the two resets and has ended before PyErr_WarnEx calls back
    // into Python.
    runtime::ReleasedLock released;
    inner.reset();  // the engine logs its own warning about a handle dropped without close
    // The hold goes after the engine handle, the same order close() keeps.
    hold.reset();
  }
  // Set only after the resets, so is_closed reports True once the handle is really gone.
  closed.store(true);
  const std::string message = fmt::format(fmt::runtime(kDroppedWarning), util::display::quote(path));
  // If a warnings filter turns the warning into an exception, it is cleared, since a destructor
  // has nowhere to raise it.
  if (PyErr_WarnEx(PyExc_ResourceWarning, message.c_str(), 1) != 0) PyErr_Clear();
}

// What a handle promises to threads and processes; the README says the same.
constexpr const char* kClassDoc =
    "An Orlith ledger handle: the one object through which Python reads and writes a ledger file. Open one with "
    "Database.open(path) and close it with close(), or use it in a with block. Every method raises "
    "OrlithClosedError once close() has begun, TypeError naming the parameter for an argument of the wrong type, "
    "and EngineError when the database engine itself fails.\n\n"
    "Threads: one handle serves any number of threads at once. Each call lets go of the interpreter lock while the "
    "engine works, so calls run side by side. Each read takes a read-only connection of the handle's own for its "
    "whole length, so reads run side by side, never wait for writes, and each sees one state of the file with every "
    "write committed before it began; writes run one at a time on the handle's write actor, in the order it takes "
    "them, each stamped by the handle's clock, which never goes backwards. close() refuses new calls at once and "
    "waits for the calls in flight.\n\n"
    "Processes: several handles on one file, in one process or in several, share only SQLite's locking. A write "
    "waits up to 5 seconds for another handle's write to finish, then fails with EngineError (\"database is "
    "locked\"). A write is stamped while it holds the file's write lock, never below the newest stamp in the file, "
    "so the stamps of every handle run in the order of the log; what one handle commits, a lineage it forks "
    "included, is seen by the next call of another. Open one handle per file and share it between threads.\n\n"
    "A fork() child cannot use a handle it inherited: every call raises OrlithError. Open the ledger after forking, "
    "or use the 'spawn' start method. Nor can it open a ledger file that a handle it inherited holds: SQLite's lock "
    "bookkeeping for that file came with the fork, without the parent's locks.";

void register_database(py::module_& m) {
  // is_final: Database cannot be subclassed from Python.
  py::class_<PyDatabase, std::unique_ptr<PyDatabase>> cls(m, "Database", kClassDoc, py::is_final());
  // The members in the order the class lists them (vars(Database) shows it).
  register_lifecycle(cls);
  register_writes(cls);
  // The bulk writes come right after the single writes, and upsert_embeddings right before the
  // searches, so the class lists related methods together.
  bulk::register_chunked_writes(cls);
  register_reads(cls);
  register_lineage(cls);
  bulk::register_embedding_upsert(cls);
  register_search(cls);
  register_maintenance(cls);
  // __repr__ is added last, after every method group.
  cls.def("__repr__", &repr);
  register_name(m, "Database", cls);
}

}  // namespace orlith::py_binding::database
