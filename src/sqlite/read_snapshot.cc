// The deferred read transaction of multi-statement reads.
#include "sqlite/read_snapshot.h"

#include <utility>

namespace orlith::sqlite {

Result<ReadSnapshot> ReadSnapshot::begin(Connection& conn) {
  if (conn.in_transaction()) return ReadSnapshot(nullptr);
  if (auto r = conn.execute("BEGIN"); !r) return std::unexpected(r.error());
  return ReadSnapshot(&conn);
}

ReadSnapshot::ReadSnapshot(ReadSnapshot&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

ReadSnapshot::~ReadSnapshot() {
  // A read transaction has nothing to keep, and a failed step may already have ended it.
  if (conn_ != nullptr && conn_->in_transaction()) (void)conn_->execute("ROLLBACK");
}

}  // namespace orlith::sqlite
