// The statement values of a link row.
#include "connection/link_row.h"

#include <string>

namespace orlith::connection {

std::array<sqlite::Value, 9> edge_params(const graph::edge::EdgeAssertion& edge, std::string_view stamp) {
  return {edge.source,     edge.target,           edge.edge_type,
          edge.valid_from, edge.valid_to,         edge.weight,
          edge.properties, std::string(stamp), std::string(edge.branch_name())};
}

}  // namespace orlith::connection
