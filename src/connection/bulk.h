// Chunked bulk writes: the options a caller hands in (a cancel token, a progress
// callback), the progress record, the chunk loop that sends one chunk command at a time
// and steers the next chunk's size toward a per-turn budget of the actor's time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "connection/command.h"
#include "error/db_error.h"

namespace orlith::connection {

// How long one chunk should hold the write actor: it bounds how long any other writer
// waits behind a bulk write.
inline constexpr std::chrono::nanoseconds CHUNK_BUDGET{3'000'000};
// The smallest chunk the steering picks (the last chunk of a call may be smaller).
inline constexpr std::size_t CHUNK_FLOOR = 35;
// Each kind's start size, which is also its ceiling. Embeddings sit below the floor, so
// their chunks stay at 30 rows.
inline constexpr std::size_t CHUNK_ROWS_EDGES = 90;
inline constexpr std::size_t CHUNK_ROWS_CONCEPTS = 70;
inline constexpr std::size_t CHUNK_ROWS_EMBEDDINGS = 30;
inline constexpr std::size_t CHUNK_ROWS_ANNOTATIONS = 600;

// A cancellation flag shared by every copy; false when made, it can only be raised.
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  // Relaxed: the loop only needs to see the flag itself, once per chunk.
  void cancel() const { flag_->store(true, std::memory_order_relaxed); }
  bool is_cancelled() const { return flag_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Reported after each committed chunk.
struct BulkProgress {
  std::size_t written = 0;  // rows committed by the call so far, this chunk included
  std::size_t total = 0;    // rows of the call, counted after validation
  std::size_t rows = 0;     // rows of this chunk
  std::chrono::nanoseconds held{0};  // the actor's turn for this chunk

  bool operator==(const BulkProgress&) const = default;
};

using ProgressCallback = std::function<void(BulkProgress)>;

// The options of one bulk write; the default has neither a token nor a callback.
class BulkControl {
 public:
  BulkControl() = default;

  BulkControl cancel_with(CancelToken token) && {
    cancel_ = std::move(token);
    return std::move(*this);
  }
  BulkControl on_progress(ProgressCallback callback) && {
    on_progress_ = std::make_shared<const ProgressCallback>(std::move(callback));
    return std::move(*this);
  }

  bool is_cancelled() const { return cancel_ && cancel_->is_cancelled(); }
  // Calls the callback, when there is one, on the caller's thread.
  void report(const BulkProgress& progress) const {
    if (on_progress_ && *on_progress_) (*on_progress_)(progress);
  }

 private:
  std::optional<CancelToken> cancel_;
  std::shared_ptr<const ProgressCallback> on_progress_;
};

// The rows written, or what stopped the write with the rows committed before it.
using BulkResult = std::expected<std::size_t, error::BulkInterrupted>;

// The next chunk size from how long the last chunk of `current` rows held the actor:
// over the budget it shrinks to 90 % of what would have fit, under half the budget it
// grows by a quarter (at least one row), otherwise it stays; then clamped to
// [floor, ceiling] (the ceiling wins when the floor lies above it) and at least 1.
std::size_t next_chunk_size(std::size_t current, std::chrono::nanoseconds elapsed, std::chrono::nanoseconds budget,
                            std::size_t floor, std::size_t ceiling);

// The chunk loop over already validated `rows`, starting (and capped) at `start` rows
// per chunk. `send` sends one chunk as its command and waits for the answer (or the
// queue's failure). Stops before a chunk when the control is cancelled (BulkCancelled),
// and at the first failed send; either way the chunks before stay committed and their
// rows are reported as `written`. An empty list sends nothing and reports nothing.
template <class Row, class Send>
BulkResult run_chunked(std::vector<Row> rows, std::size_t start, const BulkControl& control, Send send) {
  const std::size_t total = rows.size();
  std::size_t written = 0;
  std::size_t size = start == 0 ? 1 : start;
  auto next = rows.begin();
  for (;;) {
    const auto take = std::min<std::size_t>(size, static_cast<std::size_t>(rows.end() - next));
    if (take == 0) return written;
    // Checked before every chunk, the first included; a raise during the last chunk
    // is never seen.
    if (control.is_cancelled()) return std::unexpected(error::BulkInterrupted{DbError::bulk_cancelled(), written});
    std::vector<Row> chunk(std::make_move_iterator(next), std::make_move_iterator(next + take));
    next += take;
    Result<ChunkOutcome> outcome = send(std::move(chunk));
    if (!outcome) return std::unexpected(error::BulkInterrupted{std::move(outcome.error()), written});
    written += outcome->rows;
    control.report(BulkProgress{written, total, outcome->rows, outcome->held});
    size = next_chunk_size(size, outcome->held, CHUNK_BUDGET, CHUNK_FLOOR, start);
  }
}

}  // namespace orlith::connection
