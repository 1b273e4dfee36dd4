// The engine's one error type. Every fallible engine operation returns its value or a
// DbError; the chunked bulk writes return a BulkInterrupted that carries one. Variants,
// payload fields and message templates come from one table (variants()), so messages,
// the binding's exception attributes and the variant list cannot drift apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "sqlite/error.h"

namespace orlith::error {

// The variants in their fixed order; the position is part of the contract.
enum class Kind : std::uint8_t {
  Engine,
  Migration,
  InvalidEdgeType,
  SingleOpenViolation,
  NotFound,
  DimMismatch,
  InvalidModelName,
  ModelNotRegistered,
  InvalidBranchId,
  UnknownBranch,
  BranchExists,
  BranchNotArchivable,
  BranchArchived,
  ForkPrecedesParent,
  CrossLineage,
  BranchMismatch,
  SubgraphTooLarge,
  NegativeEdgeWeight,
  ReplayCorrupt,
  SnapshotIncompatible,
  SnapshotCorrupt,
  SnapshotWriteFailed,
  PayloadVersion,
  ArchiveViolation,
  ArchiveSessionLeaked,
  AttributeModeUnstated,
  DiagnosticConn,
  ArchiveWindow,
  HalfLifeWithoutInstant,
  RecordedInstantUnreachable,
  InvalidTimestamp,
  InvalidId,
  OverlappingInterval,
  CurrentDrift,
  RebuildFailed,
  RebuildInterrupted,
  WriterUnavailable,
  WriterDroppedResponder,
  WriterStopped,
  RecordedAtRegression,
  FutureRecordedAt,
  BulkCancelled,
};

inline constexpr std::size_t kVariantCount = 42;

// The `operation` of a FutureRecordedAt refused at open.
inline constexpr std::string_view kOpening = "open";

// The payload of OverlappingInterval: an asserted interval and the one it collides with.
struct Overlap {
  std::string source_id;
  std::string target_id;
  std::string edge_type;
  std::string valid_from;  // the asserted interval
  std::string valid_to;
  std::string existing_from;  // the interval it collides with
  std::string existing_to;
  bool within_batch = false;  // true: another edge of the same batch; false: a stored row

  static Overlap make(std::string source_id, std::string target_id, std::string edge_type,
                      std::pair<std::string, std::string> asserted,
                      std::pair<std::string, std::string> existing, bool within_batch);

  bool operator==(const Overlap&) const = default;
};

// The payload of AttributeModeUnstated: which as-of instants a traversal stated.
class StatedInstants {
 public:
  enum class Which : std::uint8_t { Valid, Recorded, Both };

  // Both given: Both; only one: that one; neither: nothing, since then no error is due.
  static std::optional<StatedInstants> make(std::optional<std::string> valid,
                                            std::optional<std::string> recorded);

  Which which() const { return which_; }
  const std::optional<std::string>& valid() const { return valid_; }
  const std::optional<std::string>& recorded() const { return recorded_; }

  // "as_of_valid(v)", "as_of_recorded(r)" or "as_of_valid(v) with as_of_recorded(r)".
  std::string to_string() const;

  bool operator==(const StatedInstants&) const = default;

 private:
  StatedInstants(Which which, std::optional<std::string> valid, std::optional<std::string> recorded)
      : which_(which), valid_(std::move(valid)), recorded_(std::move(recorded)) {}

  Which which_;
  std::optional<std::string> valid_;
  std::optional<std::string> recorded_;
};

// The declared type of a payload field. Unsigned fields of every width are held as
// uint64 values; the declared width is what the binding and the messages go by.
enum class FieldType : std::uint8_t {
  Text,
  U8,
  U32,
  U64,
  I64,
  F64,
  Duration,        // std::chrono::nanoseconds
  EngineError,     // orlith::sqlite::Error
  OverlapPayload,  // std::shared_ptr<const Overlap>
  Stated,          // StatedInstants
};

// How a placeholder writes its field: plainly, in quoted form, or (for the Overlap
// payload) one of its parts: parts 0-6 are its texts in field order, part 7 the
// ending that within_batch selects. Following writes what following a far-future
// stamp would do, for the operation its text field names (FutureRecordedAt).
enum class Form : std::uint8_t { Plain, Quoted, Part, Following };

struct FieldSpec {
  std::string_view name;
  FieldType type;
};

struct Placeholder {
  std::uint8_t field = 0;
  Form form = Form::Plain;
  std::uint8_t part = 0;
};

// One row of the variant table. A template holds only "{}" placeholders, filled in
// order from `placeholders`; a field shown twice is listed twice.
struct VariantSpec {
  Kind kind;
  std::string_view name;
  std::string_view message_template;
  std::span<const FieldSpec> fields;
  std::span<const Placeholder> placeholders;
};

// The table, indexed by position.
std::span<const VariantSpec> variants();
const VariantSpec& spec(Kind kind);
// The variant of that name, or nothing.
std::optional<Kind> kind_from_name(std::string_view name);

class DbError {
 public:
  using Field = std::variant<std::string, std::uint64_t, std::int64_t, double, std::chrono::nanoseconds,
                             sqlite::Error, std::shared_ptr<const Overlap>, StatedInstants>;

  // A failure of the SQL engine that no rule turned into another variant; implicit so
  // that `return std::unexpected(sqlite_result.error());` works in an engine function.
  DbError(sqlite::Error error);  // NOLINT(google-explicit-constructor)

  static DbError engine(sqlite::Error error);
  static DbError migration(std::uint32_t to, std::string reason);
  static DbError invalid_edge_type(std::string edge_type);
  static DbError single_open_violation(std::string source_id, std::string target_id, std::string edge_type);
  static DbError not_found(std::string id);
  static DbError dim_mismatch(std::uint64_t got, std::uint64_t expected, std::string model);
  static DbError invalid_model_name(std::string model);
  static DbError model_not_registered(std::string model, std::string table);
  static DbError invalid_branch_id(std::string branch);
  static DbError unknown_branch(std::string branch);
  static DbError branch_exists(std::string branch);
  static DbError branch_not_archivable(std::string branch, std::string reason);
  static DbError branch_archived(std::string branch, std::string concept_id);
  static DbError fork_precedes_parent(std::string branch, std::string parent, std::string forked_at,
                                      std::string parent_forked_at);
  static DbError cross_lineage(std::string id, std::string held_by, std::string attempted);
  static DbError branch_mismatch(std::string view, std::string named);
  static DbError subgraph_too_large(std::uint64_t n, std::uint64_t budget);
  static DbError negative_edge_weight(std::string source_id, std::string target_id, double weight);
  static DbError replay_corrupt(std::int64_t seq, std::string reason);
  static DbError snapshot_incompatible(std::string path, std::string reason);
  static DbError snapshot_corrupt(std::string path, std::string reason);
  static DbError snapshot_write_failed(std::string path, std::string reason);
  static DbError payload_version(std::uint8_t got, std::uint8_t max);
  static DbError archive_violation(std::string table);
  static DbError archive_session_leaked(std::string marker);
  static DbError attribute_mode_unstated(StatedInstants stated);
  static DbError diagnostic_conn(std::string path, std::string reason);
  static DbError archive_window(std::chrono::nanoseconds window, std::string reason);
  static DbError half_life_without_instant();
  static DbError recorded_instant_unreachable(std::string ts);
  static DbError invalid_timestamp(std::string value, std::string reason);
  static DbError invalid_id(std::string id, std::string reason);
  static DbError overlapping_interval(Overlap overlap);
  static DbError current_drift(std::uint64_t n);
  static DbError rebuild_failed(std::uint64_t n);
  static DbError rebuild_interrupted(std::string reason);
  static DbError writer_unavailable();
  static DbError writer_dropped_responder();
  static DbError writer_stopped(std::string reason);
  static DbError recorded_at_regression(std::string got, std::string had);
  // The open's refusal (operation kOpening).
  static DbError future_recorded_at(std::string stamp, std::string limit);
  // A running handle's refusal to follow another writer's stamp: `operation` names what
  // was refused ("write", "fork", "archive session", ...).
  static DbError future_recorded_at(std::string stamp, std::string limit, std::string operation);
  static DbError bulk_cancelled();

  // Builds any variant from its fields in table order; nothing when the count or a
  // field's type does not match the table. For callers that work from the table (the
  // binding's test hooks); engine code uses the typed factories above.
  static std::optional<DbError> from_fields(Kind kind, std::vector<Field> fields);

  Kind kind() const { return kind_; }
  std::size_t position() const { return static_cast<std::size_t>(kind_); }
  std::string_view name() const { return spec(kind_).name; }

  // The template of the variant filled with its fields: nothing added, nothing dropped.
  std::string message() const;
  std::string to_string() const { return message(); }

  // The payload in table order (see spec(kind()).fields).
  std::span<const Field> fields() const { return fields_; }
  // The named field, or nullptr when the variant has none of that name.
  const Field* field(std::string_view name) const;
  // The named text field, or nullptr when absent or not text.
  const std::string* text(std::string_view name) const;
  // The named unsigned or signed integer field, or nothing.
  std::optional<std::uint64_t> unsigned_field(std::string_view name) const;

  // The payloads with their own types; nullptr for every other variant.
  const sqlite::Error* engine_error() const;
  const Overlap* overlap() const;
  const StatedInstants* stated_instants() const;

  friend bool operator==(const DbError& a, const DbError& b);

 private:
  DbError(Kind kind, std::vector<Field> fields) : kind_(kind), fields_(std::move(fields)) {}

  Kind kind_;
  std::vector<Field> fields_;
};

std::ostream& operator<<(std::ostream& out, const DbError& error);

// The error of a chunked bulk write: what stopped it, and how many rows the chunks
// before the stop committed (they stay committed).
struct BulkInterrupted {
  DbError error;  // BulkCancelled when cancelled between chunks, else the failing chunk's error
  std::uint64_t written = 0;

  std::string message() const { return error.message(); }
  friend bool operator==(const BulkInterrupted&, const BulkInterrupted&) = default;
};

template <class T>
using Result = std::expected<T, DbError>;

}  // namespace orlith::error

namespace orlith {
using error::DbError;
using error::Result;
}  // namespace orlith

template <>
struct fmt::formatter<orlith::error::DbError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const orlith::error::DbError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
