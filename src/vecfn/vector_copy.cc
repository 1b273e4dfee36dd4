// Copies of vector tables in memory, their stamps, and the k-nearest selection.
#include "vecfn/vector_copy.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "vecfn/distance_kernel.h"

namespace orlith::vecfn {

// NaN is stored as +infinity so it ranks last. The heap is a max-heap under Hit's operator<, so
// its front is the worst kept hit. Once k hits are held, a new hit replaces the front only when it
// ranks before it. For example, with k = 2 holding {0.1, 7} and {0.3, 4}, offering {0.2, 9} evicts
// {0.3, 4}; offering {0.3, 2} would also evict it, because on a tie the smaller rowid wins. The k_
// > 0 test keeps front() off an empty heap.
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
  // sort_heap leaves hits in ascending operator< order, so the nearest comes first and ties run by
  // rowid. Clearing the heap means a second call returns nothing.
  std::sort_heap(heap_.begin(), heap_.end());
  std::vector<std::int64_t> ids;
  ids.reserve(heap_.size());
  for (const Hit& hit : heap_) ids.push_back(hit.id);
  heap_.clear();
  return ids;
}

void VectorCopy::add(std::int64_t id, const std::uint8_t* vector, double norm) {
  // A block is started whenever the row count is a multiple of kBlockRows, the first row included,
  // and is reserved to full size so later resizes never reallocate. dim must be set before the
  // first add, and `vector` must hold dim floats.
  if (ids.size() % kBlockRows == 0) blocks.emplace_back().reserve(kBlockRows * dim);
  ids.push_back(id);
  norms.push_back(norm);
  std::vector<float>& block = blocks.back();
  const std::size_t at = block.size();
  block.resize(at + dim);
  std::memcpy(block.data() + at, vector, dim * sizeof(float));
}

void VectorCopy::search(const std::vector<float>& query, double query_norm, NearestK& nearest) const {
  // Sized for one block; the last block scores only the remainder. For example, 1300 rows score as
  // 512, 512 and 276.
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

std::expected<std::shared_ptr<const VectorCopy>, std::string> SharedVectors::find_or_read(
    const std::string& table, const std::string& column, std::size_t dim, sqlite::FileState state,
    const ReadCopy& read) {
  std::unique_lock lock(mutex_);
  for (;;) {
    Entry& entry = entry_for(table, column);
    // A newer state that is kept or still being read wins: the caller gets null and scans the
    // table.
    if (entry.state > state && (entry.copy || entry.reading)) return nullptr;
    if (entry.state == state && entry.dim == dim) {
      if (entry.copy) return entry.copy;
      if (entry.reading) {
        // The wait releases the mutex; the loop then looks the entry up again.
        read_done_.wait(lock);
        continue;  // read, failed, or overtaken by a newer state: look again
      }
    }
    // This read's state is the newest asked for: the old copy is let go before the new
    // one is read, so the two take memory together only while a search still holds it.
    entry.dim = dim;
    entry.state = state;
    entry.copy.reset();
    entry.reading = true;
    ++reads_;
    // The read runs unlocked, so other tables and the waiters are not held up by it.
    lock.unlock();
    auto copy = read();
    lock.lock();
    std::shared_ptr<const VectorCopy> made;
    if (copy) made = std::make_shared<const VectorCopy>(std::move(*copy));
    // The entry is still this read's unless a newer state claimed it meanwhile.
    Entry& after = entry_for(table, column);
    // If another read claimed the entry meanwhile, this copy is returned to its caller but not
    // kept.
    if (after.reading && after.state == state && after.dim == dim) {
      after.reading = false;
      after.copy = made;
    }
    // Waiters are woken even after a failure; they find no copy and no read, and one of them reads
    // again.
    read_done_.notify_all();
    if (!copy) return std::unexpected(std::move(copy.error()));
    return made;
  }
}

std::uint64_t SharedVectors::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

// A linear search over a std::list, whose references stay valid as entries are added. A new entry
// starts with state 0, dim 0, no copy and no read.
SharedVectors::Entry& SharedVectors::entry_for(const std::string& table, const std::string& column) {
  for (Entry& entry : entries_) {
    if (entry.table == table && entry.column == column) return entry;
  }
  Entry& added = entries_.emplace_back();
  added.table = table;
  added.column = column;
  return added;
}

std::shared_ptr<const VectorCopy> ConnectionVectors::fresh(const std::string& table, const std::string& column,
                                                           std::size_t dim, const sqlite::ViewStamp& view) {
  for (auto it = copies_.begin(); it != copies_.end(); ++it) {
    if (it->copy->table != table || it->copy->column != column) continue;
    // A copy of another dim or view fails the test and is dropped.
    if (it->copy->dim == dim && it->view == view) return it->copy;
    // Dropped before the scan that replaces it, so the two never both take memory.
    copies_.erase(it);
    return nullptr;
  }
  return nullptr;
}

std::shared_ptr<const VectorCopy> ConnectionVectors::keep(VectorCopy copy, const sqlite::ViewStamp& view) {
  auto held = std::make_shared<const VectorCopy>(std::move(copy));
  for (Kept& kept : copies_) {
    if (kept.copy->table == held->table && kept.copy->column == held->column) {
      // Replaced in place, so there is at most one copy per table and column.
      kept = {view, held};
      return held;
    }
  }
  copies_.push_back({view, held});
  return held;
}

void ConnectionVectors::share(std::shared_ptr<SharedVectors> shared) {
  shared_ = std::move(shared);
  // Own copies are cleared because searches now go through `shared`.
  copies_.clear();
}

void ConnectionVectors::name_state(std::optional<sqlite::FileState> state, std::optional<sqlite::ViewStamp> view) {
  state_ = state;
  // A view is kept only alongside a state.
  state_view_ = state ? view : std::nullopt;
}

std::optional<sqlite::FileState> ConnectionVectors::state_at(const std::optional<sqlite::ViewStamp>& view) const {
  // With no view, no named state or a different view, the caller gets nullopt and scans.
  if (!state_ || !view || view != state_view_) return std::nullopt;
  return state_;
}

}  // namespace orlith::vecfn
