// The request record of an edge listing: which lineage, at which valid and recorded
// instants, and how many rows at most.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orlith::plan {

struct ReadPlan {
  std::optional<std::string> branch;    // absent: "main"
  std::optional<std::string> valid;     // absent: now, filled in by the engine handle
  std::optional<std::string> recorded;  // absent: the current belief
  std::optional<std::uint64_t> limit;   // absent: no limit

  // The same plan read on lineage `branch`.
  ReadPlan on(std::string branch) const;

  bool operator==(const ReadPlan&) const = default;
};

}  // namespace orlith::plan
