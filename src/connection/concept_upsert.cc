// Normalisation of concept payloads.
#include "connection/concept_upsert.h"

#include <utility>

#include "error/try.h"
#include "graph/edge.h"
#include "util/ids.h"
#include "util/timestamp.h"

namespace orlith::connection {

Result<ConceptUpsert> ConceptUpsert::normalized() && {
  ORLITH_TRY(util::ids::validate_id(id));
  // Range-checked like an edge's instants: a stored month 13 would fail every later
  // read that computes with it.
  ORLITH_TRY(util::timestamp::normalize_interval_checked(valid_from, valid_to));
  return std::move(*this);
}

std::string_view ConceptUpsert::branch_name() const {
  return branch ? std::string_view(*branch) : graph::edge::kTrunk;
}

ConceptUpsert ConceptUpsert::on_branch(std::string name) && {
  branch = std::move(name);
  return std::move(*this);
}

Result<std::vector<ConceptUpsert>> normalize_all(std::vector<ConceptUpsert> concepts) {
  for (ConceptUpsert& concept_value : concepts) {
    ORLITH_ASSIGN_OR_RETURN(auto r, std::move(concept_value).normalized());
    concept_value = std::move(r);
  }
  return concepts;
}

}  // namespace orlith::connection
