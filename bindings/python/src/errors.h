// The 52 exception classes of the ledger and the one place where an engine DbError
// becomes a Python exception: the class of its variant, the engine's message as the
// text, `written` on every instance and the variant's fields as attributes.
#pragma once

#include <chrono>
#include <cstdint>

#include <pybind11/pybind11.h>

#include "error/db_error.h"

namespace orlith::py_binding::errors {

namespace py = pybind11;

// The classes in registration order; bases always come before their subclasses.
enum class Class : std::uint8_t {
  OrlithError,
  OrlithClosedError,
  CloseTimeoutError,
  IntegrityError,
  ValidationError,
  VectorError,
  TemporalError,
  WriterError,
  BudgetError,
  EngineError,
  MigrationError,
  NotFoundError,
  DiagnosticConnError,
  BulkCancelledError,
  OverlappingIntervalError,
  SingleOpenViolationError,
  NegativeEdgeWeightError,
  CurrentDriftError,
  RebuildFailedError,
  RebuildInterruptedError,
  RecordedAtRegressionError,
  FutureRecordedAtError,
  ArchiveSessionLeakedError,
  InvalidEdgeTypeError,
  InvalidIdError,
  InvalidTimestampError,
  InvalidModelNameError,
  InvalidBranchIdError,
  AttributeModeUnstatedError,
  HalfLifeWithoutInstantError,
  DimMismatchError,
  ModelNotRegisteredError,
  ReplayCorruptError,
  SnapshotIncompatibleError,
  SnapshotCorruptError,
  SnapshotWriteFailedError,
  PayloadVersionError,
  ArchiveViolationError,
  ArchiveWindowError,
  RecordedInstantUnreachableError,
  BranchError,
  UnknownBranchError,
  BranchExistsError,
  BranchNotArchivableError,
  BranchArchivedError,
  ForkPrecedesParentError,
  CrossLineageError,
  BranchMismatchError,
  WriterUnavailableError,
  WriterDroppedResponderError,
  WriterStoppedError,
  SubgraphTooLargeError,
};

inline constexpr std::size_t kClassCount = 52;

// The process-wide class object, made on first use (its base first). Requires the
// interpreter lock. A refusal to make it raises the internal failure
// "Failed to initialize new exception type." and leaves it unmade for a later try.
py::handle exception_class(Class c);

// Adds the 52 classes to the module in registration order.
void register_errors(py::module_& m);

// The exception instance for `error`; the caller holds the interpreter lock. Never
// throws: a failure to make the instance is returned in its place.
py::object build(error::DbError error);
// build, taking the interpreter lock for its duration.
py::object to_py(error::DbError error);
// The exception of a chunked bulk write that stopped: `written` is the committed count.
py::object to_py_bulk(error::BulkInterrupted interrupted);
// Sets `written` on any exception instance, discarding a failure to set it. Requires
// the interpreter lock.
void set_written(py::handle exception, std::uint64_t written);
// The lifecycle failures of a Python Database handle, which have no engine variant.
py::object closed_error();
py::object close_timeout_error(std::uint64_t in_flight, std::chrono::nanoseconds waited);
// A close() run by Python code that a call on the same handle runs on its own thread: it
// gives up at once, as a timed-out close, since that call cannot end while it waits.
py::object close_within_call_error(std::uint64_t in_flight);

// build and raise.
[[noreturn]] void raise_db_error(error::DbError error);

}  // namespace orlith::py_binding::errors
