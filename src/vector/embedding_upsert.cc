// The embedding chunk write: all rows of a chunk or none, a later row of a concept
// replacing an earlier one.
#include "vector/embedding_upsert.h"

#include <string_view>

#include "error/try.h"
#include "util/template_fill.h"
#include "vector/embedding.h"
#include "vector/registry.h"

namespace orlith::vector::upsert {

namespace {

constexpr std::string_view kUpsert =
    "INSERT INTO {} (concept_id, embedding) VALUES (?1, ?2)\n"
    "ON CONFLICT(concept_id) DO UPDATE SET embedding = excluded.embedding";

}  // namespace

Result<std::uint64_t> upsert_embedding_chunk(sqlite::Connection& conn, const model::ModelName& model,
                                             std::span<const EmbeddingRow> rows) {
  if (rows.empty()) return std::uint64_t{0};
  ORLITH_ASSIGN_OR_RETURN(auto declared, registry::read_declared_dimension(conn, model));
  if (!declared) return std::unexpected(DbError::model_not_registered(model.str(), model.table()));
  const std::uint64_t dim = *declared;

  ORLITH_ASSIGN_OR_RETURN(auto tx, sqlite::ImmediateTransaction::begin(conn));
  // Every failure below rolls back explicitly; a failed rollback changes nothing for
  // the caller, whose error is the row's.
  const auto fail = [&](DbError error) -> Result<std::uint64_t> {
    (void)tx.rollback();
    return std::unexpected(std::move(error));
  };
  auto stmt = conn.prepare(util::fill(kUpsert, {model.table()}));
  if (!stmt) return fail(stmt.error());
  for (const EmbeddingRow& row : rows) {
    auto encoded = embedding::EmbeddingCodec::encode(row.vector, dim, model.str());
    if (!encoded) return fail(std::move(encoded.error()));
    stmt->reset();
    if (auto r = stmt->bind(1, row.concept_id); !r) return fail(r.error());
    if (auto r = stmt->bind(2, std::move(*encoded)); !r) return fail(r.error());
    if (auto r = stmt->run(); !r) return fail(r.error());
  }
  if (auto r = tx.commit(); !r) return fail(r.error());
  return static_cast<std::uint64_t>(rows.size());
}

}  // namespace orlith::vector::upsert
