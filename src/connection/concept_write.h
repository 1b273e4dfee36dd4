// The write of one concept: the upsert statement and its nine values. The single write
// and every row of a concept chunk bind the same values to the same text, so a concept
// reads the same whichever road it took.
#pragma once

#include <array>
#include <string_view>

#include "connection/concept_upsert.h"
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

// ?1 id, ?2 title, ?3 content, ?4 embedding model or NULL, ?5 valid_from, ?6 valid_to,
// ?7 `stamp` as recorded_at, ?8 retired as 0 or 1, ?9 the lineage ("main" for none).
std::array<sqlite::Value, 9> concept_params(const ConceptUpsert& value, std::string_view stamp);

// Writes one normalised concept with `upsert` (kUpsertConcept prepared on `conn`), once
// its lineage check has passed. A failure is classified for the concept: a stamp not
// past the stored one is RecordedAtRegression, a concept another lineage holds
// CrossLineage, anything else Engine. The statement is reset first; the count of rows
// changed is not looked at.
Result<void> write_concept(sqlite::Connection& conn, sqlite::Statement& upsert, const ConceptUpsert& value,
                           std::string_view stamp);
// The same as one autocommit statement prepared for the call (the single write).
Result<void> upsert_concept(sqlite::Connection& conn, const ConceptUpsert& value, std::string_view stamp);

}  // namespace orlith::connection
