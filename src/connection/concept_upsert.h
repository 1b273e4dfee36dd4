// The write payload of one concept: the full desired state of its row. A single upsert
// and every row of a chunked concept write travel as this value, normalised before
// anything reaches the database; the Python ConceptUpsert wraps it and fills the defaults.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/db_error.h"

namespace orlith::connection {

struct ConceptUpsert {
  std::string id;
  std::string title;
  std::string content;
  std::optional<std::string> embedding_model;  // stored as NULL when absent
  std::string valid_from;
  std::string valid_to;
  bool retired = false;
  std::optional<std::string> branch;  // absent: the trunk

  // The value with canonical instants, or the first failure in this order: id
  // (InvalidId), valid_from, valid_to (InvalidTimestamp). Title, content, model name,
  // retired and lineage are not looked at.
  Result<ConceptUpsert> normalized() &&;

  // The lineage the concept is written on.
  std::string_view branch_name() const;

  // The same concept on lineage `name`, replacing any earlier one.
  ConceptUpsert on_branch(std::string name) &&;

  bool operator==(const ConceptUpsert&) const = default;
};

// Normalises every concept in order; the first failure is the result.
Result<std::vector<ConceptUpsert>> normalize_all(std::vector<ConceptUpsert> concepts);

}  // namespace orlith::connection
