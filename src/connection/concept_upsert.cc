// Normalisation of concept payloads.
#include "connection/concept_upsert.h"

#include <utility>

#include "graph/edge.h"
#include "util/ids.h"
#include "util/timestamp.h"

namespace orlith::connection {

Result<ConceptUpsert> ConceptUpsert::normalized() && {
  if (auto r = util::ids::validate_id(id); !r) return std::unexpected(std::move(r.error()));
  // Range-checked like an edge's instants: a stored month 13 would fail every later
  // read that computes with it.
  if (auto r = util::timestamp::normalize_interval_checked(valid_from, valid_to); !r) {
    return std::unexpected(std::move(r.error()));
  }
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
    auto r = std::move(concept_value).normalized();
    if (!r) return std::unexpected(std::move(r.error()));
    concept_value = std::move(*r);
  }
  return concepts;
}

}  // namespace orlith::connection
