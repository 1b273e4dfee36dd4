// The two checkpoint passes and how their rows are read.
#include "connection/checkpoint.h"

#include "sqlite/statement.h"

namespace orlith::connection {

namespace {

constexpr std::string_view kFullPass = "PRAGMA wal_checkpoint(FULL)";
constexpr std::string_view kTruncatePass = "PRAGMA wal_checkpoint(TRUNCATE)";

// Lenient on purpose: the report is advisory, and a column of a surprising type must
// not turn a checkpoint that did its work into a failure.
std::uint64_t column_count_or_zero(const sqlite::Statement& stmt, int i) {
  auto value = stmt.int64(i);
  if (!value || *value < 0) return 0;
  return static_cast<std::uint64_t>(*value);
}

}  // namespace

Result<CheckpointReport> checkpoint_pass(sqlite::Connection& conn, std::string_view pragma) {
  auto stmt = conn.prepare(pragma);
  if (!stmt) return std::unexpected(DbError::engine(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(DbError::engine(row.error()));
  if (!*row) return CheckpointReport{};
  auto busy = stmt->int64(0);
  return CheckpointReport{
      .busy = busy && *busy != 0,
      .log_frames = column_count_or_zero(*stmt, 1),
      .checkpointed_frames = column_count_or_zero(*stmt, 2),
  };
}

Result<CheckpointReport> run_checkpoint(sqlite::Connection& conn) {
  auto full = checkpoint_pass(conn, kFullPass);
  if (!full) return std::unexpected(full.error());
  auto truncate = checkpoint_pass(conn, kTruncatePass);
  if (!truncate) return std::unexpected(truncate.error());
  return CheckpointReport{
      .busy = full->busy || truncate->busy,
      .log_frames = truncate->log_frames,
      .checkpointed_frames = full->checkpointed_frames,
  };
}

}  // namespace orlith::connection
