// The exception tree, its docstrings, and the conversion of engine errors into it.
// Classes are plain Python exception classes made at run time, once per process, so
// that every module object and every raised error shares the same class objects.
#include "errors.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <pybind11/gil_safe_call_once.h>

#include "args.h"
#include "module.h"
#include "runtime.h"
#include "timestamps.h"

namespace orlith::py_binding::errors {
namespace {

using error::DbError;
using error::FieldType;
using error::Kind;

// One row of the exception tree. `kClasses` holds one per `Class`, and `exception_class` turns a
// row into a Python class the first time it is asked for. The static_assert below checks at
// compile time that each row sits at the index of its own `self` and names a base listed before
// it, so every class can be made after its base.
struct ClassSpec {
  // Must equal this row's index in kClasses, since `exception_class` looks a row up by casting the
  // enumerator to an index.
  Class self;
  // Everything after the `orlith.` prefix is also used as the short name: it is attribute name on
  // the module and the name in the text signature.
  const char* name;  // the dotted name "orlith.<Class>"
  // Must be listed earlier than this row. For the root, `exception_class` uses Python's
  // `Exception` instead, so the root's self-reference here is never read.
  Class base;        // ignored for the root
  // Becomes the class's `__doc__`. It is also placed after a text signature in the doc the class
  // is first created with.
  const char* doc;   // paragraphs joined by one empty line
};

// The paragraphs' long dashes are U+2014, written as escapes.
constexpr std::array<ClassSpec, kClassCount> kClasses = {{
    {Class::OrlithError, "orlith.OrlithError", Class::OrlithError,
     "Base class for every error raised by Orlith.\n\n"
     "`str(e)` is the ledger's own error rendering. Structured fields are set as attributes on the subclasses."},
    {Class::OrlithClosedError, "orlith.OrlithClosedError", Class::OrlithError,
     "A method was called on a Database that has already been closed.\n\n"
     "There is no `DbError` counterpart: the engine's `Database::close` consumes the handle, so no call can "
     "follow it on the engine side. A Python handle cannot express that, so the binding enforces the same "
     "guarantee at run time."},
    {Class::CloseTimeoutError, "orlith.CloseTimeoutError", Class::OrlithError,
     "`close(timeout=...)` gave up waiting for the calls already in flight (0.15.23).\n\n"
     "**Nothing was cancelled and nothing was lost.** The in-flight call is still running, the write actor is "
     "still draining, and every write that has returned to its caller was already committed before it returned. "
     "What expired is *this caller's willingness to wait*, which is the only thing a timeout here is allowed to "
     "end.\n\n"
     "The handle is left *closing*: every other method now raises `OrlithClosedError` immediately rather than "
     "queueing behind the close, and `close()` is the one call that still works \u2014 call it again to resume "
     "waiting. Attributes: `in_flight` (how many calls were still inside the handle when the wait expired) and "
     "`waited` (seconds)."},
    {Class::IntegrityError, "orlith.IntegrityError", Class::OrlithError,
     "The ledger's own invariants were violated, or found to be violated."},
    {Class::ValidationError, "orlith.ValidationError", Class::OrlithError,
     "A value handed to the ledger is not one it can accept."},
    {Class::VectorError, "orlith.VectorError", Class::OrlithError, "An embedding or embedding model problem."},
    {Class::TemporalError, "orlith.TemporalError", Class::OrlithError,
     "A problem in the transaction-time machinery: replay, snapshots, archive."},
    {Class::WriterError, "orlith.WriterError", Class::OrlithError,
     "The single write actor is not able to serve this handle."},
    {Class::BudgetError, "orlith.BudgetError", Class::OrlithError,
     "An explicit budget was exceeded. Distinct from a failure: the operation was refused before it cost what it "
     "would have cost."},
    {Class::EngineError, "orlith.EngineError", Class::OrlithError, "libSQL reported an error."},
    {Class::MigrationError, "orlith.MigrationError", Class::OrlithError,
     "A schema migration failed. Attributes: `to`, `reason`."},
    {Class::NotFoundError, "orlith.NotFoundError", Class::OrlithError,
     "A node does not exist. Attribute: `id`.\n\n"
     "Means *absent*, not *refused* \u2014 see `InvalidIdError` for an id the ledger would not accept, which is a "
     "different thing to go and fix."},
    {Class::DiagnosticConnError, "orlith.DiagnosticConnError", Class::OrlithError,
     "A read-only diagnostic connection could not be opened. Attributes: `path`, `reason`."},
    {Class::BulkCancelledError, "orlith.BulkCancelledError", Class::OrlithError,
     "A chunked bulk write stopped because a `CancelToken` handed to it was cancelled (0.13.8).\n\n"
     "Not a fault, and the only Orlith exception a caller raises on purpose. Nothing rolled back: the chunks that "
     "committed before the token was seen are committed, and `written` says how many rows those were.\n\n"
     "It is deliberately *not* an `IntegrityError` \u2014 nothing about the ledger is wrong \u2014 and "
     "deliberately not `KeyboardInterrupt` or `CancelledError`, which mean something specific to the interpreter "
     "and to asyncio respectively and are not what happened."},
    {Class::OverlappingIntervalError, "orlith.OverlappingIntervalError", Class::IntegrityError,
     "Two valid-time intervals for one relationship claim the same instant.\n\n"
     "Attributes: `source_id`, `target_id`, `edge_type`, the asserted `valid_from` / `valid_to`, the "
     "`existing_from` / `existing_to` it collides with, and `within_batch`. Both intervals are reported because "
     "neither alone identifies the conflict.\n\n"
     "`within_batch` says which guard raised this. False means the other interval is a committed row and can be "
     "queried. True means it is another edge in the same `write_bulk_atomic` call, refused before the transaction "
     "opened \u2014 nothing named is in the database, and nothing named will be."},
    {Class::SingleOpenViolationError, "orlith.SingleOpenViolationError", Class::IntegrityError,
     "The relationship already has an open interval; retire it first. Attributes: `source_id`, `target_id`, "
     "`edge_type`."},
    {Class::NegativeEdgeWeightError, "orlith.NegativeEdgeWeightError", Class::IntegrityError,
     "An edge weight shortest-path analytics cannot use. Attributes: `source_id`, `target_id`, `weight`.\n\n"
     "An integrity error, not a validation one, and the distinction matters: it is raised at *load* time about "
     "data already stored, so a caller who reads it as 'your input was bad' looks in the wrong place."},
    {Class::CurrentDriftError, "orlith.CurrentDriftError", Class::IntegrityError,
     "The materialized current-belief table diverges from the ledger. Attribute: `n`."},
    {Class::RebuildFailedError, "orlith.RebuildFailedError", Class::IntegrityError,
     "A rebuild ran and did not repair the drift. Attribute: `n`.\n\n"
     "A reason to distrust the table. Contrast `RebuildInterruptedError`."},
    {Class::RebuildInterruptedError, "orlith.RebuildInterruptedError", Class::IntegrityError,
     "A chunked rebuild was abandoned before it could be swapped in. Attribute: `reason`.\n\n"
     "The repair **did not run**. `links_current` is untouched and whatever was true of it before is still true. "
     "The action is to retry."},
    {Class::RecordedAtRegressionError, "orlith.RecordedAtRegressionError", Class::IntegrityError,
     "A concept update carried a `recorded_at` that does not advance. Attributes: `got`, `had`."},
    {Class::FutureRecordedAtError, "orlith.FutureRecordedAtError", Class::IntegrityError,
     "The newest `recorded_at` in the database is from the future, so opening would inherit it, or, stored by "
     "another writer after this handle opened, a call that stamps would follow it. Attributes: `stamp`, `limit`, "
     "`operation` (\"open\", or the call refused: \"write\", \"fork\", \"archive session\", \"lineage archive\", "
     "\"rehydration\").\n\n"
     "The clock floors itself at `MAX(recorded_at)` so stamps stay strictly increasing across restarts. One row "
     "from the future therefore becomes this process's floor, every stamp it issues lands at or after it, and "
     "those rows are written \u2014 so the next open reads the same floor back. It is the one bad value in the "
     "file that manufactures more of itself, which is why this refuses the whole database at open, and every "
     "call of a running handle that would stamp after it, rather than one operation; such a call writes "
     "nothing.\n\n"
     "`Database.open(path, future_stamps=\"allow\")` opens it so it can be read. That is not a repair: writes "
     "made under it inherit the floor."},
    {Class::ArchiveSessionLeakedError, "orlith.ArchiveSessionLeakedError", Class::IntegrityError,
     "The archive-session marker table is present as committed state, which disarms the three delete guards and "
     "silences the concept log-insert trigger. Attribute: `marker`.\n\n"
     "Grouped with the integrity errors rather than beside `ArchiveViolationError`, which is temporal: that one "
     "is the guard refusing a delete, which is the ledger's invariants holding. This is those invariants being "
     "unenforced. The message names the remedy \u2014 the fix is a single `DROP TABLE` \u2014 and an audit of "
     "deletions and missing log rows since the table appeared."},
    {Class::InvalidEdgeTypeError, "orlith.InvalidEdgeTypeError", Class::ValidationError,
     "An edge type outside `[A-Z0-9]+`. Attribute: `edge_type`."},
    {Class::InvalidIdError, "orlith.InvalidIdError", Class::ValidationError,
     "An identifier that the ledger's own encodings cannot represent. Attributes: `id`, `reason`.\n\n"
     "Refused, not missing \u2014 contrast `NotFoundError`, which would invite you to create it with the same id "
     "and be refused again."},
    {Class::InvalidTimestampError, "orlith.InvalidTimestampError", Class::ValidationError,
     "A timestamp not in canonical form. Attributes: `value`, `reason`."},
    {Class::InvalidModelNameError, "orlith.InvalidModelNameError", Class::ValidationError,
     "An embedding model name that cannot be a SQL identifier. Attribute: `model`."},
    {Class::InvalidBranchIdError, "orlith.InvalidBranchIdError", Class::ValidationError,
     "A branch name the ledger cannot accept. Attribute: `branch`.\n\n"
     "Not the model-name rule: a branch id is always a bound value and never a spliced identifier, so hyphens, "
     "dots, slashes, spaces and capitals are all fine \u2014 a UUID or a `turn/17/alt/3` is a valid name. What "
     "is refused is empty, over 128 characters, containing a control character, or carrying leading or trailing "
     "whitespace. That last pair is the reason the type exists: `branches` is append-only, so a name with a "
     "trailing space is not a typo you can fix, it is a second lineage that prints as the first."},
    {Class::AttributeModeUnstatedError, "orlith.AttributeModeUnstatedError", Class::ValidationError,
     "A traversal asked about the past without saying which text it wanted. Attributes: `as_of_valid`, "
     "`as_of_recorded`.\n\n"
     "`as_of_valid(t)` or `as_of_recorded(t)` fixes the *topology*; node attributes are a second, independent "
     "question whose default answer is live text. Pass `AttributeMode.AT_TIME` for the past's text, or "
     "`AttributeMode.CURRENT` to confirm live text was meant. This used to be a log warning, which is invisible "
     "without a subscriber; it raises on purpose."},
    {Class::HalfLifeWithoutInstantError, "orlith.HalfLifeWithoutInstantError", Class::ValidationError,
     "A search asked for decay and did not say what age is measured from. No attributes.\n\n"
     "`half_life` weights a hit by how old what it matched is, and \"old\" is relative to an instant. Pass "
     "`as_of_valid=` on the same call \u2014 the instant the search reads at is the one age is measured from "
     "\u2014 or drop `half_life`. It is not defaulted to now: that would make every decayed search quietly a "
     "search about the present."},
    {Class::DimMismatchError, "orlith.DimMismatchError", Class::VectorError,
     "An embedding of the wrong length. Attributes: `got`, `expected`, `model`."},
    {Class::ModelNotRegisteredError, "orlith.ModelNotRegisteredError", Class::VectorError,
     "The embedding model has no table. Attributes: `model`, `table`."},
    {Class::ReplayCorruptError, "orlith.ReplayCorruptError", Class::TemporalError,
     "The transaction log could not be folded. Attributes: `seq`, `reason`."},
    {Class::SnapshotIncompatibleError, "orlith.SnapshotIncompatibleError", Class::TemporalError,
     "A snapshot this build cannot read. Attributes: `path`, `reason`.\n\n"
     "Distinct from `ReplayCorruptError` on purpose: corruption is a fault, an incompatible snapshot is the "
     "ordinary consequence of an upgrade, and the correct response is to discard the file and fold from the log."},
    {Class::SnapshotCorruptError, "orlith.SnapshotCorruptError", Class::TemporalError,
     "A damaged snapshot file. Attributes: `path`, `reason`.\n\n"
     "Three siblings, three subjects (0.13.12, W8.2). `SnapshotIncompatibleError` means another build wrote it "
     "and is ordinary after an upgrade; `ReplayCorruptError` means the *ledger* is damaged, which is the worst "
     "thing this library can say; this one means the cache is damaged and the ledger is not. Deleting the file "
     "restores correctness and costs a slower reconstruction."},
    {Class::SnapshotWriteFailedError, "orlith.SnapshotWriteFailedError", Class::TemporalError,
     "A snapshot that could not be written. Attributes: `path`, `reason`.\n\n"
     "The fourth subject in the family above, and the one that was missing until 0.14.23 (C-2): every failure "
     "inside `save_snapshot` raised `ReplayCorruptError` \u2014 a full disk said the ledger was damaged. Nothing "
     "here is damaged and nothing is lost. A snapshot is a cache, so the next start folds from the previous "
     "anchor and the whole cost is a slower start; the subject to look at is the filesystem."},
    {Class::PayloadVersionError, "orlith.PayloadVersionError", Class::TemporalError,
     "A log payload version this build cannot read. Attributes: `got`, `max`."},
    {Class::ArchiveViolationError, "orlith.ArchiveViolationError", Class::TemporalError,
     "A physical delete was attempted outside an archive session. Attribute: `table`."},
    {Class::ArchiveWindowError, "orlith.ArchiveWindowError", Class::TemporalError,
     "An unusable archive window. Attributes: `window` (a `timedelta`), `reason`.\n\n"
     "An error rather than a silent clamp: rounding a narrow window up would archive over boundaries the caller "
     "did not choose, invisibly."},
    {Class::RecordedInstantUnreachableError, "orlith.RecordedInstantUnreachableError", Class::TemporalError,
     "`as_of_recorded` named an instant the hot log can no longer answer for. Attribute: `ts`.\n\n"
     "A transaction-time traversal folds `transaction_log`, and `archive()` removes superseded rows from it. A "
     "traversal takes a connection, not an archive path, so it cannot go and get what was moved. Call "
     "`reconstruct(ts, archive_path=...)`, which can.\n\n"
     "Conservative by one bit: the test is whether *anything* was ever archived, not whether this instant "
     "survived it, because the archive cutoff is not recorded hot-side. So an archived database refuses instants "
     "a fold might have got right \u2014 the alternative is answering from a partial fold, which returns nearly "
     "the right topology, and on a ledger that is worse."},
    {Class::BranchError, "orlith.BranchError", Class::OrlithError,
     "A lineage could not be created or resolved. Grouping only; see the subclasses."},
    {Class::UnknownBranchError, "orlith.UnknownBranchError", Class::BranchError,
     "A branch that is not registered. Attribute: `branch`.\n\n"
     "Raised by `fork()` for an unknown parent, and by any read that names a lineage the ledger has never heard "
     "of. Refused rather than answered for the trunk, which would be a right-looking answer to a question nobody "
     "asked \u2014 and the one a caller is least able to notice, because on a ledger that has never forked the "
     "trunk's view is what they expected anyway."},
    {Class::BranchExistsError, "orlith.BranchExistsError", Class::BranchError,
     "A fork asked for a name that is taken. Attribute: `branch`.\n\n"
     "Includes `\"main\"`, which every database has from its first migration. Refused rather than returning the "
     "existing branch, which would hand back a lineage with a different parent and fork point than the one asked "
     "for."},
    {Class::BranchNotArchivableError, "orlith.BranchNotArchivableError", Class::BranchError,
     "A lineage `archive_branch()` will not forget. Attributes: `branch`, `reason`.\n\n"
     "Four conditions share one type because they share one answer \u2014 the lineage stays, and something "
     "about the ledger has to change first. `reason` says which: the trunk, a lineage with descendants that read "
     "through it, a lineage whose concepts a hot edge on another lineage still names, or one with a concept "
     "whose identifier the archive already holds for an earlier concept. The third is why the type exists: a "
     "concept is keyed by identity across the whole ledger, so a branch's rows are not a self-contained set the "
     "way the road map assumed, and a branch other lineages depend on is not abandoned.\n\n"
     "A name that is not registered raises `UnknownBranchError` instead, so a typo reads the same here as it "
     "does everywhere else."},
    {Class::BranchArchivedError, "orlith.BranchArchivedError", Class::BranchError,
     "A rehydrate that needs a lineage `archive_branch()` forgot. Attributes: `branch`, `concept`.\n\n"
     "A concept keeps the lineage it was minted on, and `archive_branch()` takes that lineage's row with it "
     "\u2014 so a concept archived on a branch and rehydrated after the branch was forgotten names a lineage the "
     "ledger no longer has. Before this type it surfaced as `EngineError` carrying `FOREIGN KEY constraint "
     "failed`, which named neither the concept nor the branch and blamed the table being written rather than the "
     "one that was missing.\n\n"
     "Nothing is written when it is raised, including for ids ahead of the refused one in the same call. The "
     "remedy is `fork()`: re-register the lineage \u2014 `cold.branches` in the archive file still carries its "
     "parent, fork point and the instant it left \u2014 and ask again."},
    {Class::ForkPrecedesParentError, "orlith.ForkPrecedesParentError", Class::BranchError,
     "A fork point earlier than its parent's own. Attributes: `branch`, `parent`, `forked_at`, "
     "`parent_forked_at`.\n\n"
     "Such a branch would inherit nothing whatever from the parent it names \u2014 every row that parent wrote "
     "falls past the child's cutoff \u2014 so its parent link and its visible history would say different "
     "things. Reachable when the clock has moved backwards between opens."},
    {Class::CrossLineageError, "orlith.CrossLineageError", Class::BranchError,
     "A branch tried to restate a concept another lineage holds. Attributes: `id`, `held_by`, `attempted`.\n\n"
     "A branch **inherits** its parent's concepts and does not restate them: `concepts` is keyed by identity, so "
     "two lineages disagreeing about one concept is two rows with one id. Mint a concept the branch owns, or "
     "express the disagreement as edges, which are the thing a lineage may hold two beliefs about."},
    {Class::BranchMismatchError, "orlith.BranchMismatchError", Class::BranchError,
     "A `BranchView` was handed a write naming a different lineage. Attributes: `view`, `named`.\n\n"
     "The view stamps its own lineage on an assertion that names none, which is what building through the view "
     "produces. An assertion that names a *different* lineage is evidence the caller believed something about "
     "where the write was going, so it is contradicted rather than silently relabelled \u2014 typically two "
     "views held at once and one's assertion passed to the other."},
    {Class::WriterUnavailableError, "orlith.WriterUnavailableError", Class::WriterError,
     "The write actor is not running. Reopen the Database."},
    {Class::WriterDroppedResponderError, "orlith.WriterDroppedResponderError", Class::WriterError,
     "The write actor dropped the response channel mid-request."},
    {Class::WriterStoppedError, "orlith.WriterStoppedError", Class::WriterError,
     "The write actor did not shut down cleanly. Attribute: `reason`.\n\n"
     "Only `close()` can report this, which is one of the two reasons `close()` is not optional."},
    {Class::SubgraphTooLargeError, "orlith.SubgraphTooLargeError", Class::BudgetError,
     "A subgraph exceeded its byte budget. Attributes: `n`, `budget`."},
}};

// Walks every row and checks two rules: the row's `self` equals its index, and its `base` has a
// smaller index. The root at index 0 is exempt from the base rule because its base names itself,
// and 0 >= 0 would fail.
constexpr bool classes_in_order() {
  for (std::size_t i = 0; i < kClasses.size(); ++i) {
    // A row out of place would make `kClasses[static_cast<size_t>(c)]` return another class's
    // spec.
    if (static_cast<std::size_t>(kClasses[i].self) != i) return false;
    // A base at or after its subclass would leave `register_errors` adding a subclass before its
    // base. It could also let the recursion in `exception_class` reach a cycle.
    if (i > 0 && static_cast<std::size_t>(kClasses[i].base) >= i) return false;
  }
  // Every row passed both checks.
  return true;
}
// Enforced at compile time, so reordering `Class` or `kClasses` without the other fails the build
// instead of raising the wrong exception type.
static_assert(classes_in_order(), "classes must be listed in registration order, every base before its subclasses");

// The class each DbError variant raises, in the variant order.
constexpr std::array<Class, error::kVariantCount> kClassOfVariant = {{
    Class::EngineError,
    Class::MigrationError,
    Class::InvalidEdgeTypeError,
    Class::SingleOpenViolationError,
    Class::NotFoundError,
    Class::DimMismatchError,
    Class::InvalidModelNameError,
    Class::ModelNotRegisteredError,
    Class::InvalidBranchIdError,
    Class::UnknownBranchError,
    Class::BranchExistsError,
    Class::BranchNotArchivableError,
    Class::BranchArchivedError,
    Class::ForkPrecedesParentError,
    Class::CrossLineageError,
    Class::BranchMismatchError,
    Class::SubgraphTooLargeError,
    Class::NegativeEdgeWeightError,
    Class::ReplayCorruptError,
    Class::SnapshotIncompatibleError,
    Class::SnapshotCorruptError,
    Class::SnapshotWriteFailedError,
    Class::PayloadVersionError,
    Class::ArchiveViolationError,
    Class::ArchiveSessionLeakedError,
    Class::AttributeModeUnstatedError,
    Class::DiagnosticConnError,
    Class::ArchiveWindowError,
    Class::HalfLifeWithoutInstantError,
    Class::RecordedInstantUnreachableError,
    Class::InvalidTimestampError,
    Class::InvalidIdError,
    Class::OverlappingIntervalError,
    Class::CurrentDriftError,
    Class::RebuildFailedError,
    Class::RebuildInterruptedError,
    Class::WriterUnavailableError,
    Class::WriterDroppedResponderError,
    Class::WriterStoppedError,
    Class::RecordedAtRegressionError,
    Class::FutureRecordedAtError,
    Class::BulkCancelledError,
}};

// The message of every `OrlithClosedError` made by `closed_error`. `with_db` raises it both when
// `closing` is already set and when `inner` is found empty under the shared lock.
constexpr const char* kClosedMessage =
    "this Database is closed. Reopen it with Database.open(path); a closed handle is not reusable, because "
    "close() shut down the write actor and wrote the final snapshot.";
// A fmt runtime format string with two placeholders, seconds first and then the call count;
// `close_timeout_error` passes them in that order. For example, 1.5 s waited with 2 calls gives
// "close() waited 1.500s and 2 call(s) were still in flight".
constexpr const char* kCloseTimeout =
    "close() waited {:.3f}s and {} call(s) were still in flight. Nothing was cancelled: the calls are still "
    "running and the write actor is still draining. This handle is now closing -- every other method raises "
    "OrlithClosedError from here on -- and calling close() again resumes the wait.";
// One placeholder, the in-flight count. The count includes the call that `close()` is running
// inside, so it is at least 1 when this is raised from within a call.
constexpr const char* kCloseWithinCall =
    "close() was called from inside a call on this same handle, by Python code that call runs on its thread (a "
    "progress callable, a signal handler, a log handler), and cannot wait for the call it runs inside, so it did "
    "not wait. Nothing was cancelled by it; {} call(s) are in flight, that one among them. This handle is now "
    "closing -- every other method raises OrlithClosedError from here on -- and calling close() again once that "
    "call has returned finishes the close.";

// Sets the variant's attributes in table order; the first one that fails ends the
// step with its error discarded, leaving the later ones unset.
void set_fields(py::handle instance, const DbError& error) {
  // The variant's field table: for each field, the name and type to expose. `error.fields()` is
  // read in parallel by index, so the error's field values must follow the same order as
  // `spec.fields`.
  const error::VariantSpec& spec = error::spec(error.kind());
  try {
    // One pass per declared field. Most fields give one attribute; `OverlapPayload` gives eight,
    // `Stated` gives two, and `EngineError` gives none.
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      const error::FieldSpec& field = spec.fields[i];
      // std::get below requires the alternative held here to match the declared `FieldType`.
      const DbError::Field& value = error.fields()[i];
      // Copied into a std::string so `attr` gets a null-terminated name.
      const std::string name(field.name);
      switch (field.type) {
        // Text fields become Python `str` through `text`.
        case FieldType::Text: instance.attr(name.c_str()) = text(std::get<std::string>(value)); break;
        case FieldType::U8:
        case FieldType::U32:
        // All three unsigned widths are stored as uint64_t, so one Python int conversion covers
        // them without a narrower get.
        case FieldType::U64: instance.attr(name.c_str()) = py::int_(std::get<std::uint64_t>(value)); break;
        // Signed values keep their sign as a Python int.
        case FieldType::I64: instance.attr(name.c_str()) = py::int_(std::get<std::int64_t>(value)); break;
        // Floating-point fields become a Python float.
        case FieldType::F64: instance.attr(name.c_str()) = py::float_(std::get<double>(value)); break;
        case FieldType::Duration:
          // Durations become `datetime.timedelta`, for example the `window` of
          // `ArchiveWindowError`.
          instance.attr(name.c_str()) = timestamps::to_timedelta(std::get<std::chrono::nanoseconds>(value));
          break;
        // The engine's text is already in `error.message()`, which `build` passes to the
        // constructor, so `str(e)` shows it.
        case FieldType::EngineError: break;  // the engine's text is the message; no attribute
        // One field that spreads into eight fixed attribute names, not `field.name`. The result is
        // the source, target, edge type, both intervals and `within_batch` that
        // `OverlappingIntervalError` documents.
        case FieldType::OverlapPayload: {
          // Dereferences the shared pointer, so the payload must be non-null.
          const error::Overlap& o = *std::get<std::shared_ptr<const error::Overlap>>(value);
          instance.attr("source_id") = text(o.source_id);
          instance.attr("target_id") = text(o.target_id);
          instance.attr("edge_type") = text(o.edge_type);
          instance.attr("valid_from") = text(o.valid_from);
          instance.attr("valid_to") = text(o.valid_to);
          instance.attr("existing_from") = text(o.existing_from);
          instance.attr("existing_to") = text(o.existing_to);
          // A real Python bool, so `within_batch` compares with True/False as the docstring
          // describes.
          instance.attr("within_batch") = py::bool_(o.within_batch);
          break;
        }
        // The two instants a traversal stated. This gives `AttributeModeUnstatedError` its
        // `as_of_valid` and `as_of_recorded` attributes.
        case FieldType::Stated: {
          const error::StatedInstants& s = std::get<error::StatedInstants>(value);
          // Each instant goes through `optional_text`, since either may be absent.
          instance.attr("as_of_valid") = optional_text(s.valid());
          instance.attr("as_of_recorded") = optional_text(s.recorded());
          break;
        }
      }
    }
  } catch (py::error_already_set&) {
    // Discarded on purpose: the exception is still raised, only without this field.
  }
}

// Sets one attribute, discarding a failure.
void try_set(py::handle instance, const char* name, py::object value) {
  // Uses the C API instead of `attr()` so a failure returns -1 and does not throw. The pending
  // Python error is then cleared so it cannot surface in a later, unrelated call.
  if (PyObject_SetAttrString(instance.ptr(), name, value.ptr()) != 0) PyErr_Clear();
}

// The instance of `c` with `message`, or the failure that prevented it.
py::object instantiate(Class c, std::string_view message) {
  // Builds an instance by calling the class object with the message as its one argument.
  try {
    // `exception_class` creates the class on first use, so this call can also be the one that
    // builds the tree.
    return exception_class(c)(text(message));
  } catch (py::error_already_set& e) {
    // Hands back the exception raised during construction (for example a `MemoryError`) as the
    // result. `build` detects this case by checking the instance's type.
    return e.value();
  }
}

// A CloseTimeoutError: close() gave up waiting for the calls in flight.
py::object close_gave_up(const std::string& message, std::uint64_t in_flight, double waited_seconds) {
  // Takes the interpreter lock through HeldLock for the Python object work below. Both public
  // callers reach this without taking it themselves.
  runtime::HeldLock gil;
  // A failed construction comes back as the failure's own exception. The `try_set` calls then
  // either succeed on it or are silently dropped.
  py::object instance = instantiate(Class::CloseTimeoutError, message);
  // `None` matches the `written` attribute every Orlith error made in this file carries unless
  // `set_written` replaces it.
  try_set(instance, "written", py::none());
  // How many calls were inside the handle when close gave up, as the `CloseTimeoutError` docstring
  // promises.
  try_set(instance, "in_flight", py::int_(in_flight));
  // Seconds as a float. `close_within_call_error` passes 0.0, since that close did not wait at
  // all.
  try_set(instance, "waited", py::float_(waited_seconds));
  return instance;
}

}  // namespace

// Returns a borrowed handle to the class for `c`, creating it once per process. Because the cells
// below are never destroyed, the handle stays valid for the life of the process. The GIL-safe
// call-once cell stops two threads from making two distinct classes.
py::handle exception_class(Class c) {
  // One cell per class; the cells are never destroyed, like the classes they hold.
  PYBIND11_CONSTINIT static std::array<py::gil_safe_call_once_and_store<py::object>, kClassCount> cells;
  // Valid only because the static_assert ties each row's index to its `self`.
  const ClassSpec& spec = kClasses[static_cast<std::size_t>(c)];
  return cells[static_cast<std::size_t>(c)]
      .call_once_and_store_result([&spec] {
        // The root derives from Python's Exception. Every other class asks for its base first,
        // which recurses at most down the chain of strictly smaller indices the static_assert
        // guarantees.
        py::handle base = spec.self == Class::OrlithError ? py::handle(PyExc_Exception) : exception_class(spec.base);
        // Made with its text signature in front of the docstring, where inspect finds it
        // (an exception takes its arguments as Exception does); __doc__ is then set to
        // the docstring alone, which leaves the signature in the type's own copy.
        const char* name = spec.name + std::string_view("orlith.").size();
        // Produces, for example, "NotFoundError(*args)\n--\n\n" followed by the docstring. This is
        // the layout CPython reads a `__text_signature__` from.
        const std::string signed_doc = fmt::format("{}(*args)\n--\n\n{}", name, spec.doc);
        // Given a dotted name, CPython sets the class's `__module__` to "orlith" and its
        // `__name__` to the part after the dot. The call returns a new reference, or null with an
        // error pending.
        PyObject* type = PyErr_NewExceptionWithDoc(spec.name, signed_doc.c_str(), base.ptr(), nullptr);
        // Either failure, creation or the `__doc__` overwrite, takes the same exit.
        if (type == nullptr || PyObject_SetAttrString(type, "__doc__", py::str(spec.doc).ptr()) != 0) {
          // Releases the class if creation succeeded and only the `__doc__` step failed; a null
          // type is skipped.
          Py_XDECREF(type);
          // Clears the pending error so that `raise_internal` reports this failure and not the
          // interpreter's.
          PyErr_Clear();
          raise_internal("Failed to initialize new exception type.");
        }
        // Takes over the new reference from `PyErr_NewExceptionWithDoc`, so the stored object owns
        // it and no extra reference is left.
        return py::reinterpret_steal<py::object>(type);
      })
      .get_stored();
}

// Adds every class to the module in table order, bases first. Because the classes come from
// `exception_class`, each module object exposes the same class objects that raised errors use.
void register_errors(py::module_& m) {
  for (const ClassSpec& spec : kClasses) {
    const char* name = spec.name + std::string_view("orlith.").size();
    // Borrowing adds a reference for the module, leaving the one the cell owns untouched.
    register_name(m, name, py::reinterpret_borrow<py::object>(exception_class(spec.self)));
  }
}

// Turns an engine error into an instance of its class, with its fields set as attributes. Requires
// the interpreter lock; `to_py` and `to_py_bulk` take it, while `raise_db_error` relies on its
// caller holding it.
py::object build(DbError error) {
  // Taken before `error` is used again; `set_fields` still reads the same object afterwards.
  const std::string message = error.message();
  // `kClassOfVariant` is indexed by the variant's position, so its entries must stay in the same
  // order as the DbError variants. For example, position 4 gives `NotFoundError`.
  py::object instance = instantiate(kClassOfVariant[error.position()], message);
  // Two checks: the object must be an exception instance and an `OrlithError`. Anything else is
  // the failure `instantiate` returned, which gets no Orlith attributes.
  if (!PyExceptionInstance_Check(instance.ptr()) ||
      !PyObject_TypeCheck(instance.ptr(), reinterpret_cast<PyTypeObject*>(exception_class(Class::OrlithError).ptr()))) {
    return instance;  // the interpreter's own failure, raised in place of ours
  }
  // Set before the fields so every Orlith error has `written`. `to_py_bulk` later overwrites it
  // with a count.
  try_set(instance, "written", py::none());
  // Fields are best effort: a failure leaves later attributes unset but still returns the
  // instance.
  set_fields(instance, error);
  return instance;
}

// The conversion `with_db` uses for a failed engine call. That path runs inside `block_on`, where
// the interpreter lock is released, so this takes it through HeldLock around `build`.
py::object to_py(DbError error) {
  runtime::HeldLock gil;
  return build(std::move(error));
}

// Builds the error a chunked bulk write stopped on, then records how many rows had already
// committed. For example, a cancel after three committed rows gives a `BulkCancelledError` with
// `written == 3`.
py::object to_py_bulk(error::BulkInterrupted interrupted) {
  runtime::HeldLock gil;
  py::object instance = build(std::move(interrupted.error));
  // Replaces the `None` that `build` set. If `build` returned an interpreter failure instead, the
  // set may be dropped.
  set_written(instance, interrupted.written);
  return instance;
}

// Discards a failure to set the attribute, as every attribute write in this file does.
void set_written(py::handle exception, std::uint64_t written) { try_set(exception, "written", py::int_(written)); }

// Made fresh on each call, under the interpreter lock, so `with_db` can use it from the released
// side of `block_on`.
py::object closed_error() {
  runtime::HeldLock gil;
  py::object instance = instantiate(Class::OrlithClosedError, kClosedMessage);
  // Gives the closed error the same `written` attribute every other Orlith error carries.
  try_set(instance, "written", py::none());
  return instance;
}

// Converts the wait to seconds once, so the message and the `waited` attribute report the same
// number.
py::object close_timeout_error(std::uint64_t in_flight, std::chrono::nanoseconds waited) {
  const double seconds = timestamps::to_seconds(waited);
  // Arguments follow the format's placeholders: seconds, then count. For example, a wait of
  // 2,500,000,000 ns with 1 call reads "waited 2.500s and 1 call(s)".
  return close_gave_up(fmt::format(fmt::runtime(kCloseTimeout), seconds, in_flight), in_flight, seconds);
}

// For a close made from inside a call on the same handle, which returns without waiting.
py::object close_within_call_error(std::uint64_t in_flight) {
  // The waited time is 0.0 because no wait took place.
  return close_gave_up(fmt::format(fmt::runtime(kCloseWithinCall), in_flight), in_flight, 0.0);
}

// Builds without taking the lock itself, so it must be called with the interpreter lock held.
[[noreturn]] void raise_db_error(DbError error) { raise(build(std::move(error))); }

}  // namespace orlith::py_binding::errors
