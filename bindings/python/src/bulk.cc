// The chunked bulk writes from Python. Each method converts its rows, then runs the
// engine's chunk loop on the call road; the loop calls the progress callable between
// chunks on this same thread, and a callable that raises stops the write through the
// call's cancel flag, its exception becoming the method's outcome.
#include "bulk.h"

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "args.h"
#include "classes.h"
#include "errors.h"
#include "module.h"
#include "timestamps.h"
#include "values.h"
#include "vector.h"
#include "vector/embedding_upsert.h"

namespace orlith::py_binding::bulk {
namespace {

using connection::Database;
using database::PyDatabase;

// The parameters of the chunked writes, as the calls that do not fit name them.
using ProgressArg = Typed<"collections.abc.Callable[[dict[str, int | float]], object] | None">;
using CancelArg = Typed<"orlith.CancelToken | None">;
constexpr const char* kTokenRepr = "CancelToken(cancelled={})";

// What a progress callable raised, kept for the caller of the write. Filled with the
// interpreter lock held; emptied inside the call road, where moving the object out
// touches no reference count.
class ErrorSlot {
 public:
  void put(py::object exception) {
    std::lock_guard hold(lock_);
    exception_ = std::move(exception);
  }
  py::object take() {
    std::lock_guard hold(lock_);
    return std::move(exception_);
  }

 private:
  std::mutex lock_;
  py::object exception_;  // guarded by lock_
};

// The engine options of one write. The flag is the caller's token, or one of the
// call's own so that a raising callable can still stop the write. `progress` is
// borrowed: the Python argument outlives the call, and the callback may be released
// without the interpreter lock.
connection::BulkControl bulk_control(py::handle progress, const PyCancelToken* cancel,
                                     const std::shared_ptr<ErrorSlot>& slot) {
  const connection::CancelToken flag = cancel != nullptr ? cancel->token : connection::CancelToken();
  auto control = connection::BulkControl().cancel_with(flag);
  if (progress.is_none()) return control;
  const std::uint64_t generation = runtime::fork_generation();
  return std::move(control).on_progress([progress, slot, flag, generation](connection::BulkProgress report) {
    runtime::HeldLock gil;
    try {
      py::dict info;
      info["written"] = py::int_(report.written);
      info["total"] = py::int_(report.total);
      info["rows"] = py::int_(report.rows);
      info["held_ms"] = py::float_(timestamps::to_seconds(report.held) * 1000.0);
      progress(info);
    } catch (py::error_already_set& e) {
      // The loop checks the flag before its next chunk; this chunk stays committed.
      slot->put(e.value());
      flag.cancel();
    }
    // A callable that forked returns twice. In the child the write stops here: its
    // next chunk would wait for the parent's write actor, which does not run there.
    if (runtime::fork_generation() != generation) flag.cancel();
  });
}

// The count, or the exception to raise. A callable's exception wins over both; when the
// write stopped it carries the committed rows as `written`.
std::expected<std::size_t, py::object> bulk_result(connection::BulkResult result, ErrorSlot& slot) {
  py::object raised = slot.take();
  if (result) {
    if (raised) return std::unexpected(std::move(raised));
    return *result;
  }
  if (!raised) return std::unexpected(errors::to_py_bulk(std::move(result.error())));
  runtime::HeldLock gil;
  errors::set_written(raised, result.error().written);
  return std::unexpected(std::move(raised));
}

// Runs `write(db, control)`, one of the handle's chunked writes, on the call road.
// In the child of a fork made by the progress callable, the write ends with the refusal
// of an inherited handle, whatever stopped it.
template <class Write>
std::size_t write_chunked(PyDatabase& self, py::handle progress, const PyCancelToken* cancel, Write write) {
  auto slot = std::make_shared<ErrorSlot>();
  auto control = bulk_control(progress, cancel, slot);
  try {
    return self.with_db([&](Database& db) { return bulk_result(write(db, std::move(control)), *slot); });
  } catch (const py::error_already_set&) {
    if (self.inherited()) runtime::raise_fork_error();
    throw;
  }
}

// A chunked write of a sequence of the binding's value class T, by the handle's
// `request`: the rows converted first, then the token, then the write.
template <class T, class Request>
std::size_t write_values(PyDatabase& self, py::handle rows, const char* name, const char* class_name,
                         py::handle progress, py::handle cancel, Request request) {
  auto values = arg_values<T>(rows, name, class_name);
  const PyCancelToken* token = arg_opt_instance<PyCancelToken>(cancel, "cancel", "CancelToken");
  return write_chunked(self, progress, token, [&](Database& db, connection::BulkControl control) {
    return (db.*request)(std::move(values), std::move(control));
  });
}

std::size_t bulk_import(PyDatabase& self, const values::EdgesArg& edges, const ProgressArg& progress,
                        const CancelArg& cancel) {
  return write_values<values::PyEdgeAssertion>(self, edges, "edges", "EdgeAssertion", progress, cancel,
                                               &Database::bulk_import_with);
}

std::size_t write_concepts(PyDatabase& self, const values::ConceptsArg& concepts, const ProgressArg& progress,
                           const CancelArg& cancel) {
  return write_values<values::PyConceptUpsert>(self, concepts, "concepts", "ConceptUpsert", progress, cancel,
                                               &Database::write_concepts_with);
}

std::size_t write_analytics_annotations(PyDatabase& self, const values::AnnotationsArg& annotations,
                                        const ProgressArg& progress, const CancelArg& cancel) {
  return write_values<values::PyAnnotation>(self, annotations, "annotations", "Annotation", progress, cancel,
                                            &Database::write_analytics_annotations_with);
}

std::size_t upsert_embeddings(PyDatabase& self, const StrArg& model_arg, const EmbeddingRowsArg& rows_arg,
                              const ProgressArg& progress, const CancelArg& cancel_value) {
  std::string model_text = arg_str(model_arg, "model");
  const PyCancelToken* cancel = arg_opt_instance<PyCancelToken>(cancel_value, "cancel", "CancelToken");
  // The name is refused before a single row is read.
  auto model = vector::model_name(std::move(model_text));
  auto rows = arg_embedding_rows(rows_arg);
  return write_chunked(self, progress, cancel, [&](Database& db, connection::BulkControl control) {
    return db.upsert_embeddings_with(model, std::move(rows), std::move(control));
  });
}

}  // namespace

void register_chunked_writes(py::class_<PyDatabase, std::unique_ptr<PyDatabase>>& cls) {
  cls.def("bulk_import", &bulk_import,
          "bulk_import($self, edges, *, progress=None, cancel=None)\n--\n\n"
          "Writes the edges (a sequence of EdgeAssertion) in chunks of one transaction and one stamp each, so a "
          "reader sees a prefix of whole chunks; returns the rows written.\n\n"
          "`progress`: called after every committed chunk with a dict of \"written\" (rows so far), \"total\", "
          "\"rows\" (this chunk) and \"held_ms\" (the write actor's hold of the chunk). `cancel`: a CancelToken; "
          "once it is cancelled the write stops before its next chunk.\n\n"
          "A stop keeps the chunks committed before it and raises with `written` set to their rows: "
          "BulkCancelledError for a cancelled token, the failing chunk's own class (OverlappingIntervalError, "
          "NotFoundError, ...), or the exception `progress` raised (then `cancel` is cancelled too). Send the rows "
          "from `written` on to continue.",
          py::arg("edges"), py::kw_only(), py::arg("progress") = py::none(), py::arg("cancel") = py::none());
  cls.def("write_concepts", &write_concepts,
          "write_concepts($self, concepts, *, progress=None, cancel=None)\n--\n\n"
          "Writes the concept upserts (a sequence of ConceptUpsert) in chunks, as bulk_import() does with edges; "
          "returns the rows written. `progress`, `cancel` and the stops are bulk_import()'s.",
          py::arg("concepts"), py::kw_only(), py::arg("progress") = py::none(), py::arg("cancel") = py::none());
  cls.def("write_analytics_annotations", &write_analytics_annotations,
          "write_analytics_annotations($self, annotations, *, progress=None, cancel=None)\n--\n\n"
          "Writes the annotations (a sequence of Annotation) in chunks, a later value of the same concept and label "
          "replacing the earlier; returns the rows written. `progress`, `cancel` and the stops are bulk_import()'s.",
          py::arg("annotations"), py::kw_only(), py::arg("progress") = py::none(), py::arg("cancel") = py::none());
}

void register_embedding_upsert(py::class_<PyDatabase, std::unique_ptr<PyDatabase>>& cls) {
  cls.def("upsert_embeddings", &upsert_embeddings,
          "upsert_embeddings($self, model, rows, *, progress=None, cancel=None)\n--\n\n"
          "Stores the embeddings of `model`, given as (concept_id, embedding) tuples in any iterable, in chunks, "
          "replacing what a concept had; returns the rows written. Each embedding is a sequence of floats or packed "
          "little-endian float32 bytes of the model's declared dimension. `progress`, `cancel` and the stops are "
          "bulk_import()'s.\n\n"
          "Raises InvalidModelNameError before a row is read, TypeError for an item that is not such a tuple (every "
          "item is converted before anything is written), and DimMismatchError or ModelNotRegisteredError from the "
          "chunk that meets them.",
          py::arg("model"), py::arg("rows"), py::kw_only(), py::arg("progress") = py::none(),
          py::arg("cancel") = py::none());
}

void register_cancel_token(py::module_& m) {
  py::class_<PyCancelToken> cls(m, "CancelToken",
                                "CancelToken()\n--\n\n"
                                "Stops the bulk writes it is handed to before their next chunk. Any number of "
                                "writes may share one token; once cancelled it stays cancelled.",
                                py::is_final());
  def_constructor(cls, py::init([] { return PyCancelToken{}; }));
  cls.def(
      "cancel", [](const PyCancelToken& self) { self.token.cancel(); },
      "cancel($self)\n--\n\n"
      "Raises the flag; safe from any thread, and again.");
  cls.def_property_readonly(
      "cancelled", [](const PyCancelToken& self) { return self.token.is_cancelled(); },
      "Whether cancel() has been called.");
  cls.def("__repr__", [](const PyCancelToken& self) {
    return fmt::format(fmt::runtime(kTokenRepr), self.token.is_cancelled() ? "true" : "false");
  });
  register_name(m, "CancelToken", cls);
}

}  // namespace orlith::py_binding::bulk
