// The lineages a batch of writes names, each once: what the lineage checks of the batch
// paths read before they write.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orlith::connection {

// The lineage of every row (its `branch_name()`), each once, in order of first appearance.
template <class Row>
std::vector<std::string> distinct_lineages(std::span<const Row> rows) {
  std::vector<std::string> names;
  for (const Row& row : rows) {
    const std::string_view name = row.branch_name();
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  }
  return names;
}

}  // namespace orlith::connection
