// The latest-belief projection of `links`: for every edge key, interval start and
// lineage, the version with the greatest `recorded_at`. `links_current` is meant to
// equal it; the audit compares the two and the rebuilds recompute the table from it.
#pragma once

#include <string>
#include <string_view>

namespace orlith::integrity {

// The projection restricted to the `links` rows that satisfy `condition` (an SQL
// expression over `links` columns, spliced as written: engine texts only). Yields the
// nine columns of `links_current` in its column order.
std::string projection_where(std::string_view condition);

// The projection over every row ("1 = 1").
std::string latest_belief_projection();

}  // namespace orlith::integrity
