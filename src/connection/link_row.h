// One row of `links` as the write path inserts it: the insert text and its nine
// statement values. Single assertions, atomic batches and import chunks all bind the
// same values to the same text, so a row reads the same whichever road it took.
#pragma once

#include <array>
#include <string_view>

#include "graph/edge.h"
#include "sqlite/value.h"

namespace orlith::connection {

inline constexpr std::string_view kInsertLink =
    "INSERT INTO links (source_id, target_id, edge_type, valid_from, valid_to, weight, properties, recorded_at, "
    "branch_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// ?1 source, ?2 target, ?3 edge type, ?4 valid_from, ?5 valid_to, ?6 weight (real),
// ?7 properties as given, ?8 `stamp` as recorded_at, ?9 the lineage ("main" for none).
std::array<sqlite::Value, 9> edge_params(const graph::edge::EdgeAssertion& edge, std::string_view stamp);

}  // namespace orlith::connection
