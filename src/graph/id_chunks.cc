// Binding identifier lists into a few fixed statement sizes.
#include "graph/id_chunks.h"

#include <algorithm>
#include <array>

#include "temporal/as_of.h"
#include "util/template_fill.h"

namespace orlith::graph::id_chunks {

namespace {

// The statement sizes, smallest first. A short list (a shallow walk's) would pay for
// hundreds of null places with the largest alone; more sizes would mean more texts.
constexpr std::array<std::size_t, 3> kSizes = {32, 128, kMaxChunk};

}  // namespace

Result<void> for_each_row(sqlite::Connection& conn, std::string_view statement, std::span<const std::string> ids,
                          const std::function<Result<void>(const sqlite::Statement&)>& row) {
  for (std::size_t first = 0; first < ids.size();) {
    const std::size_t left = ids.size() - first;
    const std::size_t size =
        *std::find_if(kSizes.begin(), kSizes.end() - 1, [&](std::size_t s) { return s >= left; });
    const auto chunk = ids.subspan(first, std::min(size, left));
    first += chunk.size();
    auto lease = conn.cached(util::fill(statement, {temporal::as_of::placeholders(1, size)}));
    if (!lease) return std::unexpected(DbError(lease.error()));
    sqlite::Statement& stmt = **lease;
    // Borrowed, not copied: SQLite would allocate a copy of every identifier, and while
    // the process keeps SQLite's memory statistics each allocation and free takes one
    // process-wide mutex, which a walk's hundreds of them make the readers of every
    // thread queue for. `ids` outlives the lease, which resets the statement and clears
    // its places as it ends.
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      if (auto bound = stmt.bind_borrowed(static_cast<int>(i) + 1, chunk[i]); !bound) {
        return std::unexpected(DbError(bound.error()));
      }
    }
    while (true) {
      auto more = stmt.step();
      if (!more) return std::unexpected(DbError(more.error()));
      if (!*more) break;
      if (auto r = row(stmt); !r) return r;
    }
  }
  return {};
}

}  // namespace orlith::graph::id_chunks
