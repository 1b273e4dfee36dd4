// The payload of a concept write and its upsert: the full desired state of one concept
// row. The single write and every row of a concept chunk normalise it the same way and
// bind the same nine values to the same statement.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/db_error.h"
#include "sqlite/connection.h"
#include "sqlite/value.h"

namespace orlith::connection {

// The update list leaves branch_id alone: the lineage that minted a concept keeps it.
inline constexpr std::string_view kUpsertConcept =
    "INSERT INTO concepts (id, title, content, embedding_model, valid_from, valid_to, recorded_at, retired, "
    "branch_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(id) DO UPDATE SET title = excluded.title, "
    "content = excluded.content, embedding_model = excluded.embedding_model, valid_from = excluded.valid_from, "
    "valid_to = excluded.valid_to, recorded_at = excluded.recorded_at, retired = excluded.retired";

// No defaults of its own: the binding's class supplies them.
struct ConceptUpsert {
  std::string id;
  std::string title;
  std::string content;
  std::optional<std::string> embedding_model;  // NULL when absent
  std::string valid_from;
  std::string valid_to;
  bool retired = false;
  std::optional<std::string> branch;  // absent: "main"

  // The value with canonical instants, or the first failure in this order: id
  // (InvalidId), valid_from, valid_to (InvalidTimestamp, shape and range). The other
  // fields are not looked at; a lineage's existence is the actor's to check.
  Result<ConceptUpsert> normalized() &&;

  std::string_view branch_name() const;
  // The same concept on lineage `name`, replacing any earlier one.
  ConceptUpsert on_branch(std::string name) &&;

  bool operator==(const ConceptUpsert&) const = default;
};

// Every concept normalised in order; the first failure is the result.
Result<std::vector<ConceptUpsert>> normalize_all(std::vector<ConceptUpsert> concepts);

// ?1 id, ?2 title, ?3 content, ?4 embedding model or NULL, ?5 valid_from, ?6 valid_to,
// ?7 `stamp` as recorded_at, ?8 retired as 0 or 1, ?9 the lineage ("main" for none).
std::array<sqlite::Value, 9> concept_params(const ConceptUpsert& row, std::string_view stamp);

// Writes one concept with `upsert` (kUpsertConcept prepared on `conn`), once its
// lineage check has passed. A failure is classified for the concept: a stamp not past
// the stored one is RecordedAtRegression, a concept another lineage holds CrossLineage,
// anything else Engine. The statement is reset first; the count of rows changed is not
// looked at.
Result<void> write_concept(sqlite::Connection& conn, sqlite::Statement& upsert, const ConceptUpsert& row,
                           std::string_view stamp);
// The same as one autocommit statement prepared for the call (the single write).
Result<void> upsert_concept(sqlite::Connection& conn, const ConceptUpsert& row, std::string_view stamp);

}  // namespace orlith::connection
