// Copies of vector tables in memory, their stamps, and the k-nearest selection.
#include "vecfn/vector_copy.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "vecfn/distance_kernel.h"

namespace orlith::vecfn {

void NearestK::offer(double distance, std::int64_t id) {
  const Hit hit{std::isnan(distance) ? std::numeric_limits<double>::infinity() : distance, id};
  if (heap_.size() < k_) {
    heap_.push_back(hit);
    std::push_heap(heap_.begin(), heap_.end());
  } else if (k_ > 0 && hit < heap_.front()) {
    std::pop_heap(heap_.begin(), heap_.end());
    heap_.back() = hit;
    std::push_heap(heap_.begin(), heap_.end());
  }
}

std::vector<std::int64_t> NearestK::take_ids() {
  std::sort_heap(heap_.begin(), heap_.end());
  std::vector<std::int64_t> ids;
  ids.reserve(heap_.size());
  for (const Hit& hit : heap_) ids.push_back(hit.id);
  heap_.clear();
  return ids;
}

void VectorCopy::add(std::int64_t id, const std::uint8_t* vector, double norm) {
  if (ids.size() % kBlockRows == 0) blocks.emplace_back().reserve(kBlockRows * dim);
  ids.push_back(id);
  norms.push_back(norm);
  std::vector<float>& block = blocks.back();
  const std::size_t at = block.size();
  block.resize(at + dim);
  std::memcpy(block.data() + at, vector, dim * sizeof(float));
}

void VectorCopy::search(const std::vector<float>& query, double query_norm, NearestK& nearest) const {
  double dots[kBlockRows];
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const std::size_t first = b * kBlockRows;
    const std::size_t count = std::min(kBlockRows, ids.size() - first);
    kernel::dot_rows(query.data(), blocks[b].data(), dim, count, dots);
    for (std::size_t r = 0; r < count; ++r) {
      nearest.offer(kernel::cosine_distance(dots[r], query_norm, norms[first + r]), ids[first + r]);
    }
  }
}

const VectorCopy* ConnectionVectors::fresh(const std::string& table, const std::string& column, std::size_t dim,
                                           const sqlite::ViewStamp& stamp) {
  for (auto it = copies_.begin(); it != copies_.end(); ++it) {
    if (it->table != table || it->column != column) continue;
    if (it->dim == dim && it->stamp == stamp) return &*it;
    // Dropped before the scan that replaces it, so the two never both take memory.
    copies_.erase(it);
    return nullptr;
  }
  return nullptr;
}

void ConnectionVectors::keep(VectorCopy copy) {
  for (VectorCopy& held : copies_) {
    if (held.table == copy.table && held.column == copy.column) {
      held = std::move(copy);
      return;
    }
  }
  copies_.push_back(std::move(copy));
}

}  // namespace orlith::vecfn
