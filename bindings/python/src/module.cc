// The extension module _orlith: its entry point and the body that registers, in a
// fixed order, every class, exception, constant and function Python sees.
#include "module.h"

#include <pybind11/options.h>

#include "args.h"
#include "branch.h"
#include "bulk.h"
#include "construction.h"
#include "connection/edge_batch.h"
#include "database.h"
#include "errors.h"
#include "fork_locks.h"
#include "graph.h"
#include "hooks.h"
#include "log_bridge.h"
#include "methods.h"
#include "observe.h"
#include "plan.h"
#include "runtime.h"
#include "sqlite_runtime.h"
#include "metrics/metrics.h"
#include "sqlite/connection.h"
#include "temporal/archive.h"
#include "connection/archive_requests.h"
#include "temporal.h"
#include "timestamps.h"
#include "values.h"
#include "vector.h"

namespace orlith::py_binding {

namespace {

constexpr const char* kVersion = "0.16.0";

// True whenever the module loaded: taking the address of the engine's open operation
// means a module without the storage engine linked in cannot be built at all.
bool engine_linked() {
  volatile auto open = &orlith::sqlite::Connection::open;
  return open != nullptr;
}

// The per-turn budget of the write actor, in whole milliseconds.
int chunk_budget_ms() {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(metrics::kTurnBudget).count());
}

// Depends on the number of edges only; runs with the interpreter lock held.
py::object estimate_bulk_hold(const values::EdgesArg& edges) {
  const auto batch = arg_values<values::PyEdgeAssertion>(edges, "edges", "EdgeAssertion");
  return timestamps::to_timedelta_unsigned(connection::estimated_bulk_hold(batch));
}

}  // namespace

void register_name(py::module_& m, const char* name, py::object value) {
  if (!py::hasattr(m, "__all__")) m.attr("__all__") = py::list();
  m.attr(name) = std::move(value);
  m.attr("__all__").cast<py::list>().append(name);
}

}  // namespace orlith::py_binding

// pybind11 3 builds this as a multi-phase module: the interpreter creates the module
// object and runs this body in its exec slot. The order of registration is the order
// of __all__, which callers see.
PYBIND11_MODULE(_orlith, m) {
  namespace py = pybind11;
  namespace b = orlith::py_binding;
  // Docstrings are written with their text signatures; pybind11's own would come first.
  py::options options;
  options.disable_function_signatures();
  b::install_internal_failure_translator();
  // None adds a name: an old libsqlite3 fails the import before anything is registered,
  // the engine's log events reach logging.getLogger("orlith"), and a fork child finds the
  // process-wide locks free. None starts or configures SQLite: the library is the
  // application's too (Python's sqlite3 loads the same one), and its settings are its own.
  b::sqlite_runtime::require_built_version();
  b::log_bridge::install();
  b::fork_locks::install();

  m.doc() = "";
  // pybind11 names a class (its tp_name and __module__) and a function's __module__
  // after the scope's __module__ when the scope has one, else after its __name__; for
  // the body's length the module answers "orlith", the package callers know.
  m.attr("__module__") = "orlith";
  b::register_name(m, "__version__", py::str(b::kVersion));
  b::errors::register_errors(m);
  b::values::register_values(m);
  b::graph::register_graph(m);
  b::plan::register_plan(m);
  b::temporal::register_temporal(m);
  b::observe::register_observe(m);
  b::vector::register_vector(m);
  b::branch::register_branch(m);
  b::database::register_database(m);
  b::bulk::register_cancel_token(m);
  b::register_function(m, "engine_linked", &b::engine_linked, "engine_linked()\n--\n\n"
                       "True: the storage engine is linked into this module. A caller whose database calls fail "
                       "while this answers knows the link is not the problem.");
  b::register_function(m, "chunk_budget_ms", &b::chunk_budget_ms,
                       "chunk_budget_ms()\n--\n\n"
                       "The time budget in milliseconds that the write actor holds itself to per turn; bulk writes "
                       "steer their chunk sizes by it and metrics().violations() lists the kinds that exceeded it.");
  b::register_function(m, "estimate_bulk_hold", &b::estimate_bulk_hold,
                       "estimate_bulk_hold(edges)\n--\n\n"
                       "The predicted time write_bulk_atomic(edges) holds the write actor, as a timedelta. It "
                       "depends on the number of edges only; no database is needed.",
                       py::arg("edges"));
  b::register_name(m, "BULK_ATOMIC_WARN_HOLD", b::timestamps::to_timedelta(orlith::connection::kBulkAtomicWarnHold));
  b::register_name(m, "MAX_ARCHIVE_SESSIONS", py::int_(orlith::connection::MAX_ARCHIVE_SESSIONS));
  b::register_name(m, "CHUNK_ROWS_EDGES", py::int_(orlith::connection::CHUNK_ROWS_EDGES));
  b::register_name(m, "CHUNK_ROWS_CONCEPTS", py::int_(orlith::connection::CHUNK_ROWS_CONCEPTS));
  b::register_name(m, "CHUNK_ROWS_ANNOTATIONS", py::int_(orlith::connection::CHUNK_ROWS_ANNOTATIONS));
  b::register_name(m, "CHUNK_ROWS_EMBEDDINGS", py::int_(orlith::connection::CHUNK_ROWS_EMBEDDINGS));
  b::runtime::register_hooks(m);
  b::hooks::register_hooks(m);
  b::timestamps::register_hooks(m);
  b::seal_construction(m);
  b::describe_methods(m);
  py::delattr(m, "__module__");
}
