// The half-open valid-time interval [valid_from, valid_to) and its overlap test, used by
// the write actor's overlap check and the binding's Interval.
#pragma once

#include <string>

namespace orlith::temporal::interval {

struct Interval {
  std::string valid_from;  // canonical timestamps
  std::string valid_to;

  // Whether the two share an instant: the later start lies strictly before the earlier
  // end. Compared as bytes, which for canonical texts is time order; an interval whose
  // ends are equal is empty and overlaps nothing.
  bool overlaps(const Interval& other) const;

  bool operator==(const Interval&) const = default;
};

}  // namespace orlith::temporal::interval
