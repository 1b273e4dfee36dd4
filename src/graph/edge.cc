// Normalisation of edge payloads.
#include "graph/edge.h"

#include <utility>

#include "util/ids.h"

namespace orlith::graph::edge {

// Only the endpoints and edge type are set; every other field keeps its default.
EdgeAssertion EdgeAssertion::make(std::string source, std::string target, std::string edge_type) {
  EdgeAssertion edge;
  edge.source = std::move(source);
  edge.target = std::move(target);
  edge.edge_type = std::move(edge_type);
  return edge;
}

// The checks run in order (source, target, edge type, interval), and the first failure is
// returned. On success the consumed assertion comes back with the interval as the checked
// normalisation leaves it.
Result<EdgeAssertion> EdgeAssertion::normalized() && {
  if (auto r = util::ids::validate_id(source); !r) return std::unexpected(std::move(r.error()));
  if (auto r = util::ids::validate_id(target); !r) return std::unexpected(std::move(r.error()));
  if (auto r = validate_edge_type(edge_type); !r) return std::unexpected(std::move(r.error()));
  // Range-checked, not only shaped: a stored "2024-13-45T..." would make every later
  // read that computes with the instant fail for good.
  if (auto r = util::timestamp::normalize_interval_checked(valid_from, valid_to); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return std::move(*this);
}

// The lvalue form copies and leaves the original untouched; the rvalue form below reuses storage.
EdgeAssertion EdgeAssertion::on_branch(std::string name) const& {
  EdgeAssertion copy = *this;
  copy.branch = std::move(name);
  return copy;
}

EdgeAssertion EdgeAssertion::on_branch(std::string name) && {
  branch = std::move(name);
  return std::move(*this);
}

// The type must be non-empty and hold only ASCII capitals and digits. "KNOWS" passes, while
// "knows", "HAS-PART" and "" fail with the offending text.
Result<void> validate_edge_type(std::string_view edge_type) {
  bool ok = !edge_type.empty();
  for (char c : edge_type) ok = ok && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  if (!ok) return std::unexpected(DbError::invalid_edge_type(std::string(edge_type)));
  return {};
}

// Stops at the first failing edge and returns its error; edges normalised before it are discarded
// with the vector.
Result<std::vector<EdgeAssertion>> normalize_all(std::vector<EdgeAssertion> edges) {
  for (EdgeAssertion& edge : edges) {
    auto r = std::move(edge).normalized();
    if (!r) return std::unexpected(std::move(r.error()));
    edge = std::move(*r);
  }
  return edges;
}

}  // namespace orlith::graph::edge
