// The half-open valid-time interval [valid_from, valid_to): its overlap test, used by
// the write actor's overlap check and the binding's Interval, and the SQL test that a
// row's interval holds an instant.
#pragma once

#include <string>
#include <string_view>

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

// "{columns}valid_from <= ?{param} AND ?{param} < {columns}valid_to": the row's interval,
// its columns named with the prefix `columns` ("" or an alias and a dot), holds the
// instant bound to parameter `param`.
std::string holds_instant_sql(std::string_view columns, unsigned param);

}  // namespace orlith::temporal::interval
