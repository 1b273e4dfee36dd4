// Normalisation, statement values and the write of one concept.
#include "connection/concept_upsert.h"

#include <utility>

#include "error/classify.h"
#include "graph/edge.h"
#include "util/ids.h"
#include "util/timestamp.h"

namespace orlith::connection {

Result<ConceptUpsert> ConceptUpsert::normalized() && {
  if (auto r = util::ids::validate_id(id); !r) return std::unexpected(std::move(r.error()));
  // Range-checked like an edge's instants: a stored "2024-13-45T..." would make every
  // later read that computes with it fail for good.
  auto from = util::timestamp::normalize_checked(valid_from);
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = util::timestamp::normalize_checked(valid_to);
  if (!to) return std::unexpected(std::move(to.error()));
  valid_from = std::move(*from);
  valid_to = std::move(*to);
  return std::move(*this);
}

std::string_view ConceptUpsert::branch_name() const {
  return branch ? std::string_view(*branch) : graph::edge::kTrunk;
}

ConceptUpsert ConceptUpsert::on_branch(std::string name) && {
  branch = std::move(name);
  return std::move(*this);
}

Result<std::vector<ConceptUpsert>> normalize_all(std::vector<ConceptUpsert> rows) {
  for (ConceptUpsert& row : rows) {
    auto r = std::move(row).normalized();
    if (!r) return std::unexpected(std::move(r.error()));
    row = std::move(*r);
  }
  return rows;
}

std::array<sqlite::Value, 9> concept_params(const ConceptUpsert& row, std::string_view stamp) {
  sqlite::Value model = sqlite::Null{};
  if (row.embedding_model) model = *row.embedding_model;
  return {row.id,
          row.title,
          row.content,
          std::move(model),
          row.valid_from,
          row.valid_to,
          std::string(stamp),
          std::int64_t{row.retired ? 1 : 0},
          std::string(row.branch_name())};
}

Result<void> write_concept(sqlite::Connection& conn, sqlite::Statement& upsert, const ConceptUpsert& row,
                           std::string_view stamp) {
  upsert.reset();
  if (auto r = upsert.bind_all(concept_params(row, stamp)); !r) return std::unexpected(DbError(r.error()));
  auto r = upsert.run();
  if (r) return {};
  return std::unexpected(
      error::classify(conn, r.error(), error::ErrorContext::Concept{row.id, stamp, row.branch_name()}));
}

Result<void> upsert_concept(sqlite::Connection& conn, const ConceptUpsert& row, std::string_view stamp) {
  auto upsert = conn.prepare(kUpsertConcept);
  if (!upsert) return std::unexpected(DbError(upsert.error()));
  return write_concept(conn, *upsert, row, stamp);
}

}  // namespace orlith::connection
