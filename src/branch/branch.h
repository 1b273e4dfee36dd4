// The lineage values that the engine and the Python binding exchange: a lineage's
// name, its record, and one row of a lineage diff.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <utility>

namespace orlith::branch {

// The name of a lineage. The engine takes names as given: the binding checks their
// form before they arrive, and existence is checked against `branches` where it matters.
class BranchId {
 public:
  BranchId() = default;
  explicit BranchId(std::string name) : name_(std::move(name)) {}

  const std::string& str() const { return name_; }
  std::string to_string() const { return name_; }

  bool operator==(const BranchId&) const = default;
  auto operator<=>(const BranchId&) const = default;

 private:
  std::string name_;
};

// One lineage record; `forked_at` is present exactly when `parent` is.
struct Branch {
  BranchId id;
  std::optional<BranchId> parent;
  std::optional<std::string> forked_at;
  std::string created_at;

  bool operator==(const Branch&) const = default;
};

// One row of a lineage diff: an edge interval that one lineage believes and the other
// lacks or holds differently. Weights compare as floats, so a NaN weight never equals.
struct Divergence {
  std::string source_id;
  std::string target_id;
  std::string edge_type;
  std::string valid_from;
  std::string valid_to;
  double weight = 0.0;
  std::string branch_id;

  bool operator==(const Divergence&) const = default;
};

}  // namespace orlith::branch
