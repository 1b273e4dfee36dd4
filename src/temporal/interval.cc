// The overlap test of valid-time intervals.
#include "temporal/interval.h"

#include <algorithm>

namespace orlith::temporal::interval {

bool Interval::overlaps(const Interval& other) const {
  // std::string compares as unsigned bytes, a prefix ordering first.
  const std::string& later_start = std::max(valid_from, other.valid_from);
  const std::string& earlier_end = std::min(valid_to, other.valid_to);
  return later_start < earlier_end;
}

}  // namespace orlith::temporal::interval
