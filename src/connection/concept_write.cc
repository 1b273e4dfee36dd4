// Statement values and the write of one concept.
#include "connection/concept_write.h"

#include <cstdint>
#include <string>
#include <utility>

#include "error/classify.h"
#include "error/try.h"

namespace orlith::connection {

std::array<sqlite::Value, 9> concept_params(const ConceptUpsert& value, std::string_view stamp) {
  // A concept without a model binds SQL NULL here, not an empty string.
  sqlite::Value model = sqlite::Null{};
  if (value.embedding_model) model = *value.embedding_model;
  return {value.id,
          value.title,
          value.content,
          std::move(model),
          value.valid_from,
          value.valid_to,
          std::string(stamp),
          std::int64_t{value.retired ? 1 : 0},
          std::string(value.branch_name())};
}

Result<void> write_concept(sqlite::Connection& conn, sqlite::Statement& upsert, const ConceptUpsert& value,
                           std::string_view stamp) {
  // Reset before binding, so a statement reused across a chunk's rows starts each row from a fresh
  // step.
  upsert.reset();
  ORLITH_TRY(upsert.bind_all(concept_params(value, stamp)));
  auto r = upsert.run();
  if (r) return {};
  // The failure is classified with the concept's id, stamp and lineage, so a regression or
  // cross-lineage refusal names the row it hit.
  return std::unexpected(
      error::classify(conn, r.error(), error::ErrorContext::Concept{value.id, stamp, value.branch_name()}));
}

Result<void> upsert_concept(sqlite::Connection& conn, const ConceptUpsert& value, std::string_view stamp) {
  // Prepared anew on each call, so the single write keeps no statement between calls.
  ORLITH_ASSIGN_OR_RETURN(auto upsert, conn.prepare(kUpsertConcept));
  return write_concept(conn, upsert, value, stamp);
}

}  // namespace orlith::connection
