// The variant table of DbError and the rendering of its messages from it.
#include "error/db_error.h"

#include <array>
#include <ostream>
#include <type_traits>

#include "util/display.h"
#include "util/template_fill.h"

namespace orlith::error {
namespace {

using util::display::quote;

// Builds a FieldSpec whose value must be a std::string; the name is what DbError::field and
// DbError::text look fields up by.
constexpr FieldSpec text(std::string_view name) { return {name, FieldType::Text}; }
constexpr FieldSpec typed(std::string_view name, FieldType type) { return {name, type}; }
// A Placeholder is {field index, form, part}; plain renders the field as render_plain gives it,
// in_quotes passes that through util::display::quote.
constexpr Placeholder plain(std::uint8_t field) { return {field, Form::Plain, 0}; }
constexpr Placeholder in_quotes(std::uint8_t field) { return {field, Form::Quoted, 0}; }
// Always points at field 0, because the only variant that uses parts (OverlappingInterval) keeps
// its whole Overlap payload there; `p` picks which piece of it render_overlap_part returns.
constexpr Placeholder part(std::uint8_t p) { return {0, Form::Part, p}; }
// Marks a field that message() hands to render_following, which swaps the operation name for a
// whole explanatory paragraph.
constexpr Placeholder following(std::uint8_t field) { return {field, Form::Following, 0}; }

// Field lists and placeholder orders that several variants share.
constexpr FieldSpec kNoFields[] = {{"", FieldType::Text}};  // never read: spans below take 0 of it
// A one-element array because C++ forbids zero-length arrays; bare() only takes a zero-length span
// of it, so its content is never read.
constexpr Placeholder kNoPlaceholders[] = {plain(0)};
constexpr Placeholder kFirst[] = {plain(0)};
constexpr Placeholder kFirstQuoted[] = {in_quotes(0)};
constexpr Placeholder kFirstSecond[] = {plain(0), plain(1)};
constexpr Placeholder kFirstQuotedSecond[] = {in_quotes(0), plain(1)};
constexpr Placeholder kFirstSecondThird[] = {plain(0), plain(1), plain(2)};
// Field names are looked up at run time, so renaming one here changes what DbError::text("branch")
// and similar calls find.
constexpr FieldSpec kBranch[] = {text("branch")};
constexpr FieldSpec kPathReason[] = {text("path"), text("reason")};
constexpr FieldSpec kReason[] = {text("reason")};
constexpr FieldSpec kCount[] = {typed("n", FieldType::U64)};

// Holds the sqlite::Error itself; render_plain prints only its message, and engine_error() gives
// the whole value back.
constexpr FieldSpec kEngine[] = {typed("error", FieldType::EngineError)};
// The target version is declared U32 but stored as std::uint64_t; holds_declared checks the range.
constexpr FieldSpec kMigration[] = {typed("to", FieldType::U32), text("reason")};
constexpr FieldSpec kEdgeType[] = {text("edge_type")};
constexpr FieldSpec kEdgeKey[] = {text("source_id"), text("target_id"), text("edge_type")};
constexpr FieldSpec kId[] = {text("id")};
constexpr FieldSpec kDimMismatch[] = {typed("got", FieldType::U64), typed("expected", FieldType::U64),
                                      text("model")};
constexpr FieldSpec kModel[] = {text("model")};
constexpr FieldSpec kModelTable[] = {text("model"), text("table")};
constexpr FieldSpec kBranchReason[] = {text("branch"), text("reason")};
constexpr FieldSpec kBranchConcept[] = {text("branch"), text("concept")};
// DbError::branch_archived stores {branch, concept}, but the message names the concept first, so
// the order is swapped: field 1 fills the first hole, field 0 the second.
constexpr Placeholder kConceptThenBranch[] = {plain(1), plain(0)};
constexpr FieldSpec kForkPrecedes[] = {text("branch"), text("parent"), text("forked_at"),
                                       text("parent_forked_at")};
// The parent is named twice and its own fork instant comes last.
constexpr Placeholder kForkPrecedesOrder[] = {plain(0), plain(1), plain(2), plain(1), plain(3)};
// `held_by` is whatever classify passes for the current lineage, which is "?" when the look-up
// found nothing.
constexpr FieldSpec kCrossLineage[] = {text("id"), text("held_by"), text("attempted")};
constexpr FieldSpec kBranchMismatch[] = {text("view"), text("named")};
constexpr FieldSpec kSubgraph[] = {typed("n", FieldType::U64), typed("budget", FieldType::U64)};
constexpr FieldSpec kNegativeWeight[] = {text("source_id"), text("target_id"),
                                         typed("weight", FieldType::F64)};
constexpr FieldSpec kReplay[] = {typed("seq", FieldType::I64), text("reason")};
constexpr FieldSpec kPayloadVersion[] = {typed("got", FieldType::U8), typed("max", FieldType::U8)};
constexpr FieldSpec kTable[] = {text("table")};
constexpr FieldSpec kMarker[] = {text("marker")};
// The marker is named twice: quoted in the sentence, then bare inside the suggested DROP TABLE
// statement.
constexpr Placeholder kMarkerTwice[] = {in_quotes(0), plain(0)};
constexpr FieldSpec kStated[] = {typed("stated", FieldType::Stated)};
constexpr FieldSpec kWindow[] = {typed("window", FieldType::Duration), text("reason")};
constexpr FieldSpec kTs[] = {text("ts")};
constexpr FieldSpec kValueReason[] = {text("value"), text("reason")};
constexpr FieldSpec kIdReason[] = {text("id"), text("reason")};
constexpr FieldSpec kOverlap[] = {typed("overlap", FieldType::OverlapPayload)};
// Eight holes of the OverlappingInterval template, filled from one payload: parts 0 to 6 are the
// Overlap's strings and part 7 is the closing phrase chosen by within_batch, e.g. "which this same
// batch also asserts".
constexpr Placeholder kOverlapParts[] = {part(0), part(1), part(2), part(3), part(4), part(5), part(6), part(7)};
constexpr FieldSpec kGotHad[] = {text("got"), text("had")};
constexpr FieldSpec kStampLimitOperation[] = {text("stamp"), text("limit"), text("operation")};
// The third field is not printed as stored: its operation name selects and fills one of the two
// kFollowing texts.
constexpr Placeholder kStampLimitFollowing[] = {plain(0), plain(1), following(2)};

// F and P are deduced from the array bounds, so each span covers exactly the array given; the
// field and placeholder counts are then checked against the template at compile time.
template <std::size_t F, std::size_t P>
constexpr VariantSpec row(Kind kind, std::string_view name, std::string_view tmpl, const FieldSpec (&fields)[F],
                          const Placeholder (&placeholders)[P]) {
  return {kind, name, tmpl, std::span<const FieldSpec>(fields, F), std::span<const Placeholder>(placeholders, P)};
}
// For variants without fields: both spans are empty, so the template must contain no "{}", which
// placeholders_match_templates enforces.
constexpr VariantSpec bare(Kind kind, std::string_view name, std::string_view tmpl) {
  return {kind, name, tmpl, std::span<const FieldSpec>(kNoFields, 0),
          std::span<const Placeholder>(kNoPlaceholders, 0)};
}

// Indexed by Kind: spec() reads kVariants[kind], so row i must describe Kind i;
// table_in_kind_order checks this at compile time.
constexpr std::array<VariantSpec, kVariantCount> kVariants = {{
    row(Kind::Engine, "Engine", "engine: {}", kEngine, kFirst),
    row(Kind::Migration, "Migration", "migration to v{} failed: {}", kMigration, kFirstSecond),
    row(Kind::InvalidEdgeType, "InvalidEdgeType", "invalid edge type {} (must match [A-Z0-9]+)", kEdgeType, kFirst),
    row(Kind::SingleOpenViolation, "SingleOpenViolation",
        "{} -> {} ({}) already has an open interval; retire it first", kEdgeKey, kFirstSecondThird),
    row(Kind::NotFound, "NotFound", "node {} not found", kId, kFirst),
    row(Kind::DimMismatch, "DimMismatch", "embedding dim {}, expected {} for model {}", kDimMismatch,
        kFirstSecondThird),
    row(Kind::InvalidModelName, "InvalidModelName",
        "invalid embedding model name {}: expected [a-z][a-z0-9_]* up to 48 characters", kModel, kFirstQuoted),
    row(Kind::ModelNotRegistered, "ModelNotRegistered", "embedding model {} is not registered (no {} table)",
        kModelTable, kFirstSecond),
    row(Kind::InvalidBranchId, "InvalidBranchId",
        "invalid branch id {}: expected 1-128 characters, no control characters, no leading or trailing whitespace",
        kBranch, kFirstQuoted),
    row(Kind::UnknownBranch, "UnknownBranch", "branch {} is not registered", kBranch, kFirst),
    row(Kind::BranchExists, "BranchExists", "branch {} already exists", kBranch, kFirst),
    row(Kind::BranchNotArchivable, "BranchNotArchivable", "branch {} cannot be archived: {}", kBranchReason,
        kFirstSecond),
    row(Kind::BranchArchived, "BranchArchived",
        "concept {} was minted on branch {}, which the ledger has forgotten; re-register the lineage before "
        "rehydrating the concept",
        kBranchConcept, kConceptThenBranch),
    row(Kind::ForkPrecedesParent, "ForkPrecedesParent", "branch {} would fork from {} at {}, before {} itself was cut at {}",
        kForkPrecedes, kForkPrecedesOrder),
    row(Kind::CrossLineage, "CrossLineage",
        "concept {} belongs to lineage {} and {} may not restate it; a branch inherits concepts", kCrossLineage,
        kFirstSecondThird),
    row(Kind::BranchMismatch, "BranchMismatch", "view of branch {} was handed a write naming {}", kBranchMismatch,
        kFirstSecond),
    row(Kind::SubgraphTooLarge, "SubgraphTooLarge", "subgraph exceeds budget ({} > {})", kSubgraph, kFirstSecond),
    row(Kind::NegativeEdgeWeight, "NegativeEdgeWeight",
        "edge {} -> {} has weight {}, which shortest-path analytics cannot use", kNegativeWeight, kFirstSecondThird),
    row(Kind::ReplayCorrupt, "ReplayCorrupt", "replay corrupt at seq {}: {}", kReplay, kFirstSecond),
    row(Kind::SnapshotIncompatible, "SnapshotIncompatible", "snapshot {} is not readable by this build: {}",
        kPathReason, kFirstSecond),
    row(Kind::SnapshotCorrupt, "SnapshotCorrupt", "snapshot {} is damaged: {}", kPathReason, kFirstSecond),
    row(Kind::SnapshotWriteFailed, "SnapshotWriteFailed", "snapshot {} could not be saved: {}", kPathReason,
        kFirstSecond),
    row(Kind::PayloadVersion, "PayloadVersion", "payload v{} unsupported (max {})", kPayloadVersion, kFirstSecond),
    row(Kind::ArchiveViolation, "ArchiveViolation", "physical delete blocked outside archive session ({})", kTable,
        kFirst),
    row(Kind::ArchiveSessionLeaked, "ArchiveSessionLeaked",
        "the archive-session marker table {} is present as committed state. While it exists, the delete guards on "
        "concepts, links and transaction_log are disarmed and concept inserts write no transaction_log row. An "
        "archive session creates and drops this table inside one transaction, so it should never be visible here "
        "\u2014 something wrote it outside the write actor. Drop it (DROP TABLE {}) and audit for deletions and "
        "missing log rows since it appeared",
        kMarker, kMarkerTwice),
    row(Kind::AttributeModeUnstated, "AttributeModeUnstated",
        "traversal {} did not state an attribute mode: that topology would be returned with attributes as they are "
        "*now*. Call .attribute_mode(AttributeMode::AtTime) for attributes as believed at the stated instant, or "
        ".attribute_mode(AttributeMode::Current) to confirm live attributes are intended",
        kStated, kFirst),
    row(Kind::DiagnosticConn, "DiagnosticConn", "cannot open {} read-only for diagnostics: {}", kPathReason,
        kFirstSecond),
    row(Kind::ArchiveWindow, "ArchiveWindow", "archive window {} is unusable: {}", kWindow, kFirstSecond),
    // The three gaps of ten spaces belong to the text.
    bare(Kind::HalfLifeWithoutInstant, "HalfLifeWithoutInstant",
         "a half-life was given without a valid-time instant to measure age          from: decay ranks a hit by "
         "how old what it matched is, and \"old\" is          relative to the instant the search reads at. State it "
         "\u2014          `as_of_valid(t)` on the same search \u2014 or drop the half-life"),
    row(Kind::RecordedInstantUnreachable, "RecordedInstantUnreachable",
        "transaction-time instant {} cannot be answered from the hot log: rows have been archived out of it and "
        "this read has no archive path. Use orlith::temporal::reconstruct(conn, ts, archive_path, snapshots_dir), "
        "which does",
        kTs, kFirst),
    row(Kind::InvalidTimestamp, "InvalidTimestamp", "timestamp {} is not canonical: {}", kValueReason,
        kFirstQuotedSecond),
    row(Kind::InvalidId, "InvalidId", "invalid identifier {}: {}", kIdReason, kFirstQuotedSecond),
    row(Kind::OverlappingInterval, "OverlappingInterval",
        "edge {} -> {} ({}): the asserted [{}, {}) overlaps [{}, {}), which {}", kOverlap, kOverlapParts),
    row(Kind::CurrentDrift, "CurrentDrift", "links_current drift detected: {} intervals diverge", kCount, kFirst),
    row(Kind::RebuildFailed, "RebuildFailed", "rebuild verification failed: {} intervals still diverge", kCount,
        kFirst),
    row(Kind::RebuildInterrupted, "RebuildInterrupted", "chunked rebuild abandoned: {}", kReason, kFirst),
    bare(Kind::WriterUnavailable, "WriterUnavailable", "write actor is not running (reopen the Database)"),
    bare(Kind::WriterDroppedResponder, "WriterDroppedResponder",
         "write actor dropped the response channel mid-request"),
    row(Kind::WriterStopped, "WriterStopped", "write actor did not shut down cleanly: {}", kReason, kFirst),
    row(Kind::RecordedAtRegression, "RecordedAtRegression",
        "recorded_at must advance on concept update (got {}, had {})", kGotHad, kFirstSecond),
    row(Kind::FutureRecordedAt, "FutureRecordedAt", "the newest recorded_at in this database is {}, past the limit {}. {}",
        kStampLimitOperation, kStampLimitFollowing),
    bare(Kind::BulkCancelled, "BulkCancelled", "the bulk write was cancelled between chunks"),
}};

// Passes only if position i holds the Kind whose value is i and the final row is BulkCancelled; a
// row inserted or moved out of order fails the build.
constexpr bool table_in_kind_order() {
  for (std::size_t i = 0; i < kVariants.size(); ++i) {
    if (static_cast<std::size_t>(kVariants[i].kind) != i) return false;
  }
  return kVariants.back().kind == Kind::BulkCancelled;
}
static_assert(table_in_kind_order(), "the variant table must list every Kind in declaration order");

// For every row, counts each adjacent "{}" in the template and requires exactly that many
// placeholders, each naming an existing field. ForkPrecedesParent, for instance, has 5 holes, 5
// placeholders, and its highest field index 3 is below its 4 fields.
constexpr bool placeholders_match_templates() {
  for (const VariantSpec& v : kVariants) {
    std::size_t holes = 0;
    for (std::size_t i = 0; i + 1 < v.message_template.size(); ++i) {
      if (v.message_template[i] == '{' && v.message_template[i + 1] == '}') ++holes;
    }
    if (holes != v.placeholders.size()) return false;
    for (const Placeholder& p : v.placeholders) {
      // Keeps message() from reading past fields_; a part() placeholder, pointing at field 0,
      // therefore needs at least one field.
      if (p.field >= v.fields.size()) return false;
    }
  }
  return true;
}
static_assert(placeholders_match_templates(), "every \"{}\" of a template needs exactly one placeholder");

// Whether a stored field value has the alternative its declared type calls for.
bool holds_declared(const DbError::Field& value, FieldType type) {
  switch (type) {
    case FieldType::Text: return std::holds_alternative<std::string>(value);
    // Narrow unsigned types are stored as std::uint64_t, so the width is enforced by value: 255
    // passes as U8, 256 does not.
    case FieldType::U8: {
      auto* v = std::get_if<std::uint64_t>(&value);
      return v != nullptr && *v <= 0xFF;
    }
    case FieldType::U32: {
      auto* v = std::get_if<std::uint64_t>(&value);
      return v != nullptr && *v <= 0xFFFF'FFFF;
    }
    case FieldType::U64: return std::holds_alternative<std::uint64_t>(value);
    case FieldType::I64: return std::holds_alternative<std::int64_t>(value);
    case FieldType::F64: return std::holds_alternative<double>(value);
    case FieldType::Duration: return std::holds_alternative<std::chrono::nanoseconds>(value);
    case FieldType::EngineError: return std::holds_alternative<sqlite::Error>(value);
    // An OverlapPayload field must point at something, since message() and overlap() dereference
    // it.
    case FieldType::OverlapPayload: {
      auto* v = std::get_if<std::shared_ptr<const Overlap>>(&value);
      return v != nullptr && *v != nullptr;
    }
    case FieldType::Stated: return std::holds_alternative<StatedInstants>(value);
  }
  // Reached only for a FieldType outside the enumerators listed.
  return false;
}

// Maps a part number to the Overlap's piece; the table uses 0 to 7, and any number past 6 gives
// the within_batch phrase.
std::string render_overlap_part(const Overlap& o, std::uint8_t p) {
  switch (p) {
    case 0: return o.source_id;
    case 1: return o.target_id;
    case 2: return o.edge_type;
    case 3: return o.valid_from;
    case 4: return o.valid_to;
    case 5: return o.existing_from;
    case 6: return o.existing_to;
    default: return o.within_batch ? "this same batch also asserts" : "is already recorded";
  }
}

// What following a far-future stamp would do. At open the clock floor is read from the
// stored stamps; a running handle follows a stamp another writer committed. Either way
// every later stamp lands at or after it, and the rows stamped so carry it into every
// later open.
constexpr std::string_view kFollowingAtOpen =
    "The clock floor is taken from it, so opening would stamp every later write at or after it \u2014 permanently, "
    "since the next open reads those rows back. Set the future_stamps policy to allow to open it and inspect it; "
    "that inherits the floor rather than repairing it";
// Has one "{}", filled with the operation name by util::fill in render_following.
constexpr std::string_view kFollowingWhileOpen =
    "Another writer stored it after this handle opened; following it, this {} would be stamped at or after it, and "
    "so would every later write of this handle \u2014 permanently, since every open reads those rows back. Nothing "
    "was written. A handle opened with the future_stamps policy allow follows it; that inherits the floor rather "
    "than repairing it";

// Any operation equal to kOpening gets the at-open text without substitution; every other name is
// placed into the while-open text, e.g. "this {} would be stamped".
std::string render_following(const std::string& operation) {
  if (operation == kOpening) return std::string(kFollowingAtOpen);
  return util::fill(kFollowingWhileOpen, {operation});
}

// Turns one field into text by the alternative it holds: integers in decimal, doubles through
// plain_float, durations through duration_debug, stated instants through
// StatedInstants::to_string.
std::string render_plain(const DbError::Field& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, std::uint64_t> || std::is_same_v<V, std::int64_t>) {
          // Covers the U8 and U32 fields too, since those are stored as std::uint64_t.
          return std::to_string(v);
        } else if constexpr (std::is_same_v<V, double>) {
          return util::display::plain_float(v);
        } else if constexpr (std::is_same_v<V, std::chrono::nanoseconds>) {
          return util::display::duration_debug(v);
        } else if constexpr (std::is_same_v<V, sqlite::Error>) {
          // The engine's own text; the code stays inside for classification.
          return v.message;
        } else if constexpr (std::is_same_v<V, StatedInstants>) {
          return v.to_string();
        } else {
          return render_overlap_part(*v, 0);  // only reached through Form::Part
        }
      },
      value);
}

// Part and Following use std::get, which throws std::bad_variant_access unless the field holds the
// Overlap pointer or a string; the factories and from_fields store those types for the variants
// that use these forms.
std::string render(const DbError::Field& value, const Placeholder& p) {
  switch (p.form) {
    case Form::Plain: return render_plain(value);
    case Form::Quoted: return quote(render_plain(value));
    case Form::Part: return render_overlap_part(*std::get<std::shared_ptr<const Overlap>>(value), p.part);
    case Form::Following: return render_following(std::get<std::string>(value));
  }
  return {};
}

// Alternatives must match before values are compared, so a U64 field of 3 and an I64 field of 3
// are not equal.
bool field_equal(const DbError::Field& a, const DbError::Field& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b](const auto& x) -> bool {
        using V = std::decay_t<decltype(x)>;
        const V& y = std::get<V>(b);
        if constexpr (std::is_same_v<V, sqlite::Error>) {
          // Compares code, extended code and message field by field.
          return x.code == y.code && x.extended_code == y.extended_code && x.message == y.message;
        } else if constexpr (std::is_same_v<V, std::shared_ptr<const Overlap>>) {
          // Compares the Overlap values, not the pointers, so two errors built separately from
          // equal overlaps compare equal.
          return *x == *y;
        } else {
          return x == y;
        }
      },
      a);
}

}  // namespace

// Each pair is (from, to): `asserted` fills valid_from and valid_to, `existing` fills
// existing_from and existing_to, in the order the message prints them.
Overlap Overlap::make(std::string source_id, std::string target_id, std::string edge_type,
                      std::pair<std::string, std::string> asserted, std::pair<std::string, std::string> existing,
                      bool within_batch) {
  return Overlap{std::move(source_id),       std::move(target_id),       std::move(edge_type),
                 std::move(asserted.first),  std::move(asserted.second), std::move(existing.first),
                 std::move(existing.second), within_batch};
}

// Records which instants were stated; with neither given there is nothing to report, so no
// StatedInstants is made.
std::optional<StatedInstants> StatedInstants::make(std::optional<std::string> valid,
                                                   std::optional<std::string> recorded) {
  if (valid && recorded) return StatedInstants(Which::Both, std::move(valid), std::move(recorded));
  if (valid) return StatedInstants(Which::Valid, std::move(valid), std::nullopt);
  if (recorded) return StatedInstants(Which::Recorded, std::nullopt, std::move(recorded));
  return std::nullopt;
}

// For example Both with "t1" and "t2" gives "as_of_valid(t1) with as_of_recorded(t2)", which fills
// the hole of the AttributeModeUnstated message.
std::string StatedInstants::to_string() const {
  switch (which_) {
    case Which::Valid: return fmt::format("as_of_valid({})", *valid_);
    case Which::Recorded: return fmt::format("as_of_recorded({})", *recorded_);
    case Which::Both: return fmt::format("as_of_valid({}) with as_of_recorded({})", *valid_, *recorded_);
  }
  return {};
}

// The whole table in Kind order, for callers that enumerate every variant.
std::span<const VariantSpec> variants() { return kVariants; }

// A direct index into the table, correct because table_in_kind_order holds; a value outside the
// Kind range would read past the array.
const VariantSpec& spec(Kind kind) { return kVariants[static_cast<std::size_t>(kind)]; }

// Linear search over the rows' names; an unknown name gives nothing.
std::optional<Kind> kind_from_name(std::string_view name) {
  for (const VariantSpec& v : kVariants) {
    if (v.name == name) return v.kind;
  }
  return std::nullopt;
}

// The only path that builds an Engine error; its single field is the engine's error, which
// engine_error() returns.
DbError::DbError(sqlite::Error error) : kind_(Kind::Engine) { fields_.emplace_back(std::move(error)); }

DbError DbError::engine(sqlite::Error error) { return DbError(std::move(error)); }

// Widened to std::uint64_t because U32 fields are stored that way; holds_declared would reject any
// other alternative.
DbError DbError::migration(std::uint32_t to, std::string reason) {
  return DbError(Kind::Migration, {std::uint64_t{to}, std::move(reason)});
}
DbError DbError::invalid_edge_type(std::string edge_type) {
  return DbError(Kind::InvalidEdgeType, {std::move(edge_type)});
}
// Field order must follow the variant's FieldSpec list (source_id, target_id, edge_type), since
// placeholders and field() address fields by position.
DbError DbError::single_open_violation(std::string source_id, std::string target_id, std::string edge_type) {
  return DbError(Kind::SingleOpenViolation, {std::move(source_id), std::move(target_id), std::move(edge_type)});
}
DbError DbError::not_found(std::string id) { return DbError(Kind::NotFound, {std::move(id)}); }
DbError DbError::dim_mismatch(std::uint64_t got, std::uint64_t expected, std::string model) {
  return DbError(Kind::DimMismatch, {got, expected, std::move(model)});
}
DbError DbError::invalid_model_name(std::string model) {
  return DbError(Kind::InvalidModelName, {std::move(model)});
}
DbError DbError::model_not_registered(std::string model, std::string table) {
  return DbError(Kind::ModelNotRegistered, {std::move(model), std::move(table)});
}
DbError DbError::invalid_branch_id(std::string branch) { return DbError(Kind::InvalidBranchId, {std::move(branch)}); }
DbError DbError::unknown_branch(std::string branch) { return DbError(Kind::UnknownBranch, {std::move(branch)}); }
DbError DbError::branch_exists(std::string branch) { return DbError(Kind::BranchExists, {std::move(branch)}); }
DbError DbError::branch_not_archivable(std::string branch, std::string reason) {
  return DbError(Kind::BranchNotArchivable, {std::move(branch), std::move(reason)});
}
// Stored branch first, concept second, following kBranchConcept; the message reverses them.
DbError DbError::branch_archived(std::string branch, std::string concept_id) {
  return DbError(Kind::BranchArchived, {std::move(branch), std::move(concept_id)});
}
DbError DbError::fork_precedes_parent(std::string branch, std::string parent, std::string forked_at,
                                      std::string parent_forked_at) {
  return DbError(Kind::ForkPrecedesParent,
                 {std::move(branch), std::move(parent), std::move(forked_at), std::move(parent_forked_at)});
}
DbError DbError::cross_lineage(std::string id, std::string held_by, std::string attempted) {
  return DbError(Kind::CrossLineage, {std::move(id), std::move(held_by), std::move(attempted)});
}
DbError DbError::branch_mismatch(std::string view, std::string named) {
  return DbError(Kind::BranchMismatch, {std::move(view), std::move(named)});
}
DbError DbError::subgraph_too_large(std::uint64_t n, std::uint64_t budget) {
  return DbError(Kind::SubgraphTooLarge, {n, budget});
}
DbError DbError::negative_edge_weight(std::string source_id, std::string target_id, double weight) {
  return DbError(Kind::NegativeEdgeWeight, {std::move(source_id), std::move(target_id), weight});
}
DbError DbError::replay_corrupt(std::int64_t seq, std::string reason) {
  return DbError(Kind::ReplayCorrupt, {seq, std::move(reason)});
}
DbError DbError::snapshot_incompatible(std::string path, std::string reason) {
  return DbError(Kind::SnapshotIncompatible, {std::move(path), std::move(reason)});
}
DbError DbError::snapshot_corrupt(std::string path, std::string reason) {
  return DbError(Kind::SnapshotCorrupt, {std::move(path), std::move(reason)});
}
DbError DbError::snapshot_write_failed(std::string path, std::string reason) {
  return DbError(Kind::SnapshotWriteFailed, {std::move(path), std::move(reason)});
}
// Both bytes widened to std::uint64_t, the storage the U8 fields are checked against.
DbError DbError::payload_version(std::uint8_t got, std::uint8_t max) {
  return DbError(Kind::PayloadVersion, {std::uint64_t{got}, std::uint64_t{max}});
}
DbError DbError::archive_violation(std::string table) { return DbError(Kind::ArchiveViolation, {std::move(table)}); }
DbError DbError::archive_session_leaked(std::string marker) {
  return DbError(Kind::ArchiveSessionLeaked, {std::move(marker)});
}
// The stated instants go into the message through StatedInstants::to_string and stay readable
// through stated_instants().
DbError DbError::attribute_mode_unstated(StatedInstants stated) {
  return DbError(Kind::AttributeModeUnstated, {std::move(stated)});
}
DbError DbError::diagnostic_conn(std::string path, std::string reason) {
  return DbError(Kind::DiagnosticConn, {std::move(path), std::move(reason)});
}
DbError DbError::archive_window(std::chrono::nanoseconds window, std::string reason) {
  return DbError(Kind::ArchiveWindow, {window, std::move(reason)});
}
// Variants without fields render their template verbatim.
DbError DbError::half_life_without_instant() { return DbError(Kind::HalfLifeWithoutInstant, {}); }
DbError DbError::recorded_instant_unreachable(std::string ts) {
  return DbError(Kind::RecordedInstantUnreachable, {std::move(ts)});
}
DbError DbError::invalid_timestamp(std::string value, std::string reason) {
  return DbError(Kind::InvalidTimestamp, {std::move(value), std::move(reason)});
}
DbError DbError::invalid_id(std::string id, std::string reason) {
  return DbError(Kind::InvalidId, {std::move(id), std::move(reason)});
}
// The payload goes behind a shared pointer to const, so copies of the error share one Overlap.
DbError DbError::overlapping_interval(Overlap overlap) {
  return DbError(Kind::OverlappingInterval, {std::make_shared<const Overlap>(std::move(overlap))});
}
DbError DbError::current_drift(std::uint64_t n) { return DbError(Kind::CurrentDrift, {n}); }
DbError DbError::rebuild_failed(std::uint64_t n) { return DbError(Kind::RebuildFailed, {n}); }
DbError DbError::rebuild_interrupted(std::string reason) {
  return DbError(Kind::RebuildInterrupted, {std::move(reason)});
}
DbError DbError::writer_unavailable() { return DbError(Kind::WriterUnavailable, {}); }
DbError DbError::writer_dropped_responder() { return DbError(Kind::WriterDroppedResponder, {}); }
DbError DbError::writer_stopped(std::string reason) { return DbError(Kind::WriterStopped, {std::move(reason)}); }
DbError DbError::recorded_at_regression(std::string got, std::string had) {
  return DbError(Kind::RecordedAtRegression, {std::move(got), std::move(had)});
}
// Without an operation the error describes a stamp found at open: kOpening selects the at-open
// explanation.
DbError DbError::future_recorded_at(std::string stamp, std::string limit) {
  return future_recorded_at(std::move(stamp), std::move(limit), std::string(kOpening));
}
DbError DbError::future_recorded_at(std::string stamp, std::string limit, std::string operation) {
  return DbError(Kind::FutureRecordedAt, {std::move(stamp), std::move(limit), std::move(operation)});
}
DbError DbError::bulk_cancelled() { return DbError(Kind::BulkCancelled, {}); }

// Rebuilds an error from a kind and raw fields, accepting them only when the kind is in range, the
// count matches and every value has its declared type. Migration with {5, "x"} passes; {2^32, "x"}
// fails the U32 check.
std::optional<DbError> DbError::from_fields(Kind kind, std::vector<Field> fields) {
  if (static_cast<std::size_t>(kind) >= kVariantCount) return std::nullopt;
  const VariantSpec& s = spec(kind);
  if (fields.size() != s.fields.size()) return std::nullopt;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!holds_declared(fields[i], s.fields[i].type)) return std::nullopt;
  }
  return DbError(kind, std::move(fields));
}

// Copies the template and replaces each "{}" with the next placeholder's rendering. Migration with
// to 5 and reason "x" gives "migration to v5 failed: x".
std::string DbError::message() const {
  const VariantSpec& s = spec(kind_);
  std::string out;
  // Reserves the template's length plus 32 bytes as a first guess at what the filled fields add.
  out.reserve(s.message_template.size() + 32);
  std::size_t next = 0;
  std::string_view tmpl = s.message_template;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    // Once the placeholders run out, any further "{}" is copied as it stands.
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && next < s.placeholders.size()) {
      const Placeholder& p = s.placeholders[next++];
      out += render(fields_[p.field], p);
      // Skips the '}' of the hole just filled.
      ++i;
    } else {
      out.push_back(tmpl[i]);
    }
  }
  return out;
}

// Finds the field by the name its variant declares; null when this kind has no field of that name.
const DbError::Field* DbError::field(std::string_view name) const {
  const VariantSpec& s = spec(kind_);
  for (std::size_t i = 0; i < s.fields.size(); ++i) {
    if (s.fields[i].name == name) return &fields_[i];
  }
  return nullptr;
}

// Null both when the field is missing and when it is not text, e.g. "n" of CurrentDrift.
const std::string* DbError::text(std::string_view name) const {
  const Field* f = field(name);
  return f == nullptr ? nullptr : std::get_if<std::string>(f);
}

// Reads unsigned and signed integer fields alike; a signed value is converted modulo 2^64, so a
// seq of -1 comes back as 18446744073709551615.
std::optional<std::uint64_t> DbError::unsigned_field(std::string_view name) const {
  const Field* f = field(name);
  if (f == nullptr) return std::nullopt;
  if (auto* u = std::get_if<std::uint64_t>(f)) return *u;
  if (auto* i = std::get_if<std::int64_t>(f)) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

// Safe to read field 0 as sqlite::Error only because every Engine error holds exactly that there.
const sqlite::Error* DbError::engine_error() const {
  return kind_ == Kind::Engine ? &std::get<sqlite::Error>(fields_[0]) : nullptr;
}

// Non-null only for OverlappingInterval; the pointer shares the error's lifetime.
const Overlap* DbError::overlap() const {
  return kind_ == Kind::OverlappingInterval ? std::get<std::shared_ptr<const Overlap>>(fields_[0]).get() : nullptr;
}

const StatedInstants* DbError::stated_instants() const {
  return kind_ == Kind::AttributeModeUnstated ? &std::get<StatedInstants>(fields_[0]) : nullptr;
}

// Errors are equal when their kinds match and every field compares equal by field_equal.
bool operator==(const DbError& a, const DbError& b) {
  if (a.kind_ != b.kind_ || a.fields_.size() != b.fields_.size()) return false;
  for (std::size_t i = 0; i < a.fields_.size(); ++i) {
    if (!field_equal(a.fields_[i], b.fields_[i])) return false;
  }
  return true;
}

// Prints the rendered message only, not the variant's name.
std::ostream& operator<<(std::ostream& out, const DbError& error) {
  return out << error.message();
}

}  // namespace orlith::error
