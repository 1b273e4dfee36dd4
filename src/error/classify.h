// Classification of a failed write: turns the SQL engine's error into the DbError
// variant that names the rule the write broke (a trigger refusal or a foreign key),
// using what the write knows about itself and, for three variants, a look-up of the
// concept concerned. What no rule recognises stays Engine, carrying the error as is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::error {

// What the failed write tells the classifier about itself; the texts are borrowed
// from the caller for the duration of the call.
struct ErrorContext {
  // An edge row: a single assertion, a row of a batch or of an import chunk.
  struct Edge {
    std::string_view source;
    std::string_view target;
    std::string_view edge_type;
  };
  // A concept write; `stamp` is the recorded_at it tried to store, `branch` the
  // lineage it named ("main" when it named none).
  struct Concept {
    std::string_view id;
    std::string_view stamp;
    std::string_view branch;
  };
  // A guarded physical delete from `table`.
  struct Delete {
    std::string_view table;
  };
  // A row referring to a concept through a foreign key (an analytics annotation).
  struct Reference {
    std::string_view id;
  };

  ErrorContext(Edge edge) : what(edge) {}            // NOLINT(google-explicit-constructor)
  ErrorContext(Concept write) : what(write) {}       // NOLINT(google-explicit-constructor)
  ErrorContext(Delete del) : what(del) {}            // NOLINT(google-explicit-constructor)
  ErrorContext(Reference ref) : what(ref) {}         // NOLINT(google-explicit-constructor)

  std::variant<Edge, Concept, Delete, Reference> what;
};

// The six trigger refusals, in order of precedence.
enum class AbortKind { SingleOpen, RecordedAtOrder, PhysicalDelete, CrossLineage, BranchProvenance, BranchAppendOnly };

// The refusal a trigger raised (extended code 1811) whose message contains one of the
// six texts; nothing for any other error.
std::optional<AbortKind> abort_kind(const sqlite::Error& error);

// Never fails. `error` must have been captured when the write failed, before anything
// else ran on `conn`; the look-ups run on `conn` inside whatever transaction the write
// had open (a trigger abort ends the statement, not the transaction) and see the state
// before the refused statement.
DbError classify(sqlite::Connection& conn, sqlite::Error error, const ErrorContext& context);

// The stored recorded_at of concept `id`; nothing when the look-up fails, finds no row
// or the value is not text.
std::optional<std::string> current_recorded_at(sqlite::Connection& conn, std::string_view id);
// The lineage holding concept `id`, under the same rules.
std::optional<std::string> lineage_of_concept(sqlite::Connection& conn, std::string_view id);
// The endpoint of an edge that has no concept row, the source first; nothing when both
// exist; the look-up's error when a look-up fails.
sqlite::Result<std::optional<std::string>> missing_endpoint(sqlite::Connection& conn, std::string_view source,
                                                            std::string_view target);

}  // namespace orlith::error
