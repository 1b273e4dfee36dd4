// The projection text. The primary key of `links` includes `recorded_at`, so the
// ROW_NUMBER order never ties and the projection is deterministic.
#include "integrity/projection.h"

namespace orlith::integrity {

namespace {

constexpr std::string_view kHead =
    "\n    SELECT source_id, target_id, edge_type, valid_from,\n"
    "           valid_to, weight, properties, recorded_at, branch_id\n"
    "    FROM (\n"
    "        SELECT source_id, target_id, edge_type, valid_from,\n"
    "               valid_to, weight, properties, recorded_at, branch_id,\n"
    "               ROW_NUMBER() OVER (\n"
    "                   PARTITION BY source_id, target_id, edge_type, valid_from, branch_id\n"
    "                   ORDER BY recorded_at DESC\n"
    "               ) AS rn\n"
    "        FROM links\n"
    "        WHERE ";
constexpr std::string_view kTail = "\n    ) WHERE rn = 1\n";

}  // namespace

std::string projection_where(std::string_view condition) {
  std::string text;
  text.reserve(kHead.size() + condition.size() + kTail.size());
  text.append(kHead).append(condition).append(kTail);
  return text;
}

std::string latest_belief_projection() { return projection_where("1 = 1"); }

}  // namespace orlith::integrity
