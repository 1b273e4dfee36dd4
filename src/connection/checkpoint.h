// The WAL checkpoint as the write actor runs it: a FULL pass that moves the log's frames
// into the database file, then a TRUNCATE pass that resets the log, and the report of
// both, so a caller can tell a checkpoint that reclaimed a large log from an idle one.
#pragma once

#include <cstdint>
#include <string_view>

#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::connection {

struct CheckpointReport {
  bool busy = false;                     // either pass was kept from completing
  std::uint64_t log_frames = 0;          // frames left in the log after the second pass
  std::uint64_t checkpointed_frames = 0;  // frames the first pass moved
  bool operator==(const CheckpointReport&) const = default;
};

// One pass: runs `pragma` and reads its (busy, log, checkpointed) row. No row is an idle
// pass; a column that is not an integer, and a negative frame count (-1 outside WAL
// mode), count as 0. Engine when the statement or the row read fails.
Result<CheckpointReport> checkpoint_pass(sqlite::Connection& conn, std::string_view pragma);

// On the writer connection: FULL, then TRUNCATE (not run when FULL failed). busy is
// either pass's, log_frames the second's, checkpointed_frames the first's.
Result<CheckpointReport> run_checkpoint(sqlite::Connection& conn);

}  // namespace orlith::connection
