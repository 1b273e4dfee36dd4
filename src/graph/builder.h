// The walk request: which concepts are reached from a start node along outgoing links,
// read at a valid and a recorded instant on one lineage, and the id walk that answers
// it. Subgraph loading reuses the request and filtered vector search the id walk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error/db_error.h"
#include "graph/lineage.h"
#include "sqlite/connection.h"
#include "sqlite/value.h"
#include "temporal/node_attributes.h"

namespace orlith::graph::builder {

// Which concept text the attribute-returning walk answers.
enum class AttributeMode : std::uint8_t {
  Current = 0,  // the live text of each concept
  AtTime = 1,   // the text believed at the walk's instants
  Omit = 2,     // no text
};

// Truncated: a limit is set and the walk produced at least that many rows, whether or
// not anything was cut.
enum class WalkOutcome : std::uint8_t { Complete = 0, Truncated = 1 };

// The instants of an as-of read.
struct AsOf {
  std::optional<std::string> valid;
  std::optional<std::string> recorded;

  bool operator==(const AsOf&) const = default;
};

struct WalkIds {
  std::vector<std::string> ids;  // ascending
  WalkOutcome outcome = WalkOutcome::Complete;
};

// A plain value. No setter validates: identifiers, edge types, instants (canonical) and
// lineage names are the caller's to check before they are set. Each setter replaces
// the field and returns the builder; on an lvalue it returns a changed copy.
class TraversalBuilder {
 public:
  TraversalBuilder(std::string start, std::uint64_t max_depth, double min_weight)
      : start_(std::move(start)), max_depth_(max_depth), min_weight_(min_weight) {}

  TraversalBuilder edge_types(std::vector<std::string> types) && {
    edge_types_ = std::move(types);
    return std::move(*this);
  }
  TraversalBuilder as_of_valid(std::string ts) && {
    as_of_valid_ = std::move(ts);
    return std::move(*this);
  }
  TraversalBuilder as_of_recorded(std::string ts) && {
    as_of_recorded_ = std::move(ts);
    return std::move(*this);
  }
  TraversalBuilder branch(std::string name) && {
    branch_ = std::move(name);
    return std::move(*this);
  }
  TraversalBuilder limit(std::uint64_t n) && {
    limit_ = n;
    return std::move(*this);
  }
  TraversalBuilder content(bool on) && {
    content_ = on;
    return std::move(*this);
  }
  TraversalBuilder attribute_mode(AttributeMode mode) && {
    attribute_mode_ = mode;
    return std::move(*this);
  }
  TraversalBuilder edge_types(std::vector<std::string> types) const& { return copy().edge_types(std::move(types)); }
  TraversalBuilder as_of_valid(std::string ts) const& { return copy().as_of_valid(std::move(ts)); }
  TraversalBuilder as_of_recorded(std::string ts) const& { return copy().as_of_recorded(std::move(ts)); }
  TraversalBuilder branch(std::string name) const& { return copy().branch(std::move(name)); }
  TraversalBuilder limit(std::uint64_t n) const& { return copy().limit(n); }
  TraversalBuilder content(bool on) const& { return copy().content(on); }
  TraversalBuilder attribute_mode(AttributeMode mode) const& { return copy().attribute_mode(mode); }

  const std::string& start() const { return start_; }
  const std::vector<std::string>& edge_types() const { return edge_types_; }
  const std::optional<std::string>& as_of_valid() const { return as_of_valid_; }
  const std::optional<std::string>& as_of_recorded() const { return as_of_recorded_; }
  const std::optional<std::string>& branch() const { return branch_; }
  const std::optional<std::uint64_t>& limit() const { return limit_; }
  std::uint64_t max_depth() const { return max_depth_; }
  double min_weight() const { return min_weight_; }
  bool content() const { return content_; }
  const std::optional<AttributeMode>& attribute_mode() const { return attribute_mode_; }

  // The mode hydration uses: the stated one; Current when neither instant is set;
  // otherwise `AttributeModeUnstated` naming the stated instants. `now` never counts.
  Result<AttributeMode> resolved_mode() const;
  // `valid` is as_of_valid or `now`; `recorded` is as_of_recorded.
  AsOf instants(const std::string& now) const;

  // Nothing when as_of_recorded is unset or the hot log answers it; else
  // `RecordedInstantUnreachable`. Errors of the reach test come back unchanged.
  Result<void> check_recorded_reach(sqlite::Connection& conn) const;

  // The reached live concepts in ascending identifier order, with whether the limit
  // was reached. The walk and the liveness test read one snapshot of the ledger.
  // `RecordedInstantUnreachable`, `UnknownBranch` or `Engine`.
  Result<WalkIds> execute_ids_explained(sqlite::Connection& conn, const std::string& now) const;

  // The text of the reached live concepts by the resolved attribute mode, in ascending
  // identifier order. An unstated mode with an instant set fails before any statement
  // runs; Omit answers nothing once the walk succeeded. The walk and its hydration are
  // separate statements, each on its own snapshot.
  Result<std::vector<temporal::as_of::NodeAttributes>> execute(sqlite::Connection& conn, const std::string& now) const;

 private:
  TraversalBuilder copy() const { return *this; }

  std::string start_;
  std::vector<std::string> edge_types_;
  std::optional<std::string> as_of_valid_;
  std::optional<std::string> as_of_recorded_;
  std::optional<std::string> branch_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t max_depth_;
  double min_weight_;
  bool content_ = false;
  std::optional<AttributeMode> attribute_mode_;
};

}  // namespace orlith::graph::builder
