// The chunk size steering of the bulk writes; the loop itself is a template in the
// header, one instance per row kind.
#include "connection/bulk.h"

#include <algorithm>
#include <limits>

namespace orlith::connection {

std::size_t next_chunk_size(std::size_t current, std::chrono::nanoseconds elapsed, std::chrono::nanoseconds budget,
                            std::size_t floor, std::size_t ceiling) {
  // 128-bit intermediates: size times budget overflows 64 bits for large sizes.
  using Wide = unsigned __int128;
  const std::size_t c = std::max<std::size_t>(current, 1);
  const Wide b = static_cast<Wide>(std::max<std::int64_t>(budget.count(), 1));
  // A negative hold cannot come from a monotonic clock; it counts as none.
  const Wide e = static_cast<Wide>(std::max<std::int64_t>(elapsed.count(), 0));

  std::size_t next = c;
  if (e > b) {
    const Wide scaled = (static_cast<Wide>(c) * b * 9) / (e * 10);
    next = static_cast<std::size_t>(std::max<Wide>(scaled, 1));
  } else if (2 * std::max<Wide>(e, 1) < b) {
    const std::size_t step = std::max<std::size_t>(c / 4, 1);
    next = c > std::numeric_limits<std::size_t>::max() - step ? std::numeric_limits<std::size_t>::max() : c + step;
  }
  next = std::min(std::max(next, floor), ceiling);
  return std::max<std::size_t>(next, 1);
}

}  // namespace orlith::connection
