// The write payload of one edge. A single assertion, every row of an atomic batch and
// of a chunked import travel as this value from the binding to the write actor, and
// each is normalised before anything reaches the database.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/db_error.h"
#include "util/timestamp.h"

namespace orlith::graph::edge {

inline constexpr std::string_view kTrunk = "main";

struct EdgeAssertion {
  std::string source;
  std::string target;
  std::string edge_type;  // one or more of A-Z and 0-9
  std::string valid_from;
  std::string valid_to = std::string(util::timestamp::kOpenEnd);
  double weight = 1.0;
  std::string properties = "{}";  // a JSON object; not looked at here
  std::optional<std::string> branch;  // absent: the trunk

  // valid_from empty (the caller must set it; normalisation refuses it empty), open
  // end, weight 1, no properties, no lineage.
  static EdgeAssertion make(std::string source, std::string target, std::string edge_type);

  // The edge with canonical timestamps, or the first failure, in this order: source,
  // then target (InvalidId); edge type (InvalidEdgeType); valid_from, then valid_to
  // (InvalidTimestamp, shape and range). Weight, properties, the order of the two
  // instants and the lineage name are not checked.
  Result<EdgeAssertion> normalized() &&;

  // The lineage the edge is written on.
  std::string_view branch_name() const { return branch ? std::string_view(*branch) : kTrunk; }

  // The same edge on lineage `name`, replacing any earlier one.
  EdgeAssertion on_branch(std::string name) const&;
  EdgeAssertion on_branch(std::string name) &&;

  // All eight fields; a NaN weight is never equal, and no lineage differs from "main".
  bool operator==(const EdgeAssertion&) const = default;
};

// The edge-type rule alone, for an edge named without a payload (retiring one).
Result<void> validate_edge_type(std::string_view edge_type);

// Normalises a batch element by element in order; the first failure is the result
// and the remaining edges are dropped.
Result<std::vector<EdgeAssertion>> normalize_all(std::vector<EdgeAssertion> edges);

}  // namespace orlith::graph::edge
