// One believed link interval as a fold states it. Its field order is its sort order
// and part of the snapshot record, so it is a file format too.
#pragma once

#include <compare>
#include <string>

namespace orlith::temporal::replay {

// One believed link interval, as stated by the log row of lineage `branch_id`.
struct EdgeBelief {
  std::string source_id;
  std::string target_id;
  std::string edge_type;
  std::string valid_from;
  std::string valid_to;
  std::string branch_id;

  // Field by field, bytes compared unsigned, a prefix first: std::string's own order.
  auto operator<=>(const EdgeBelief&) const = default;
  bool operator==(const EdgeBelief&) const = default;

  // "source|target|type|valid_from|branch": one interval of one lineage. Identifiers
  // may not contain "|", so the key cannot be ambiguous.
  std::string belief_key() const;
};

}  // namespace orlith::temporal::replay
