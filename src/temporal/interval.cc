// The overlap test of valid-time intervals and the SQL test that one holds an instant.
#include "temporal/interval.h"

#include <algorithm>

#include <fmt/format.h>

namespace orlith::temporal::interval {

bool Interval::overlaps(const Interval& other) const {
  // std::string compares as unsigned bytes, a prefix ordering first.
  const std::string& later_start = std::max(valid_from, other.valid_from);
  const std::string& earlier_end = std::min(valid_to, other.valid_to);
  return later_start < earlier_end;
}

std::string holds_instant_sql(std::string_view columns, unsigned param) {
  return fmt::format("{0}valid_from <= ?{1} AND ?{1} < {0}valid_to", columns, param);
}

}  // namespace orlith::temporal::interval
