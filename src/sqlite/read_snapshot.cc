// The read transaction of multi-statement reads.
#include "sqlite/read_snapshot.h"

#include <utility>

#include "error/try.h"

namespace orlith::sqlite {

namespace {

constexpr std::string_view kBegin = "BEGIN";
// A deferred BEGIN takes no snapshot until something reads the file; this reads it.
constexpr std::string_view kTouch = "SELECT count(*) FROM sqlite_schema";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollback = "ROLLBACK";

}  // namespace

Result<ReadSnapshot> ReadSnapshot::begin(Connection& conn) {
  if (conn.in_transaction()) return ReadSnapshot(nullptr);
  ORLITH_TRY(conn.execute_cached(kBegin));
  ReadSnapshot snapshot(&conn);  // from here on, a failure ends the transaction again
  ORLITH_ASSIGN_OR_RETURN(auto touch, conn.cached(kTouch));
  ORLITH_TRY(touch->step());
  return snapshot;
}

ReadSnapshot::ReadSnapshot(ReadSnapshot&& other) noexcept : began_(std::exchange(other.began_, nullptr)) {}

ReadSnapshot::~ReadSnapshot() { (void)end(); }

Result<void> ReadSnapshot::end() {
  Connection* conn = std::exchange(began_, nullptr);
  // A failing statement may have rolled the transaction back already.
  if (conn == nullptr || !conn->in_transaction()) return {};
  auto committed = conn->execute_cached(kCommit);
  if (!committed && conn->in_transaction()) (void)conn->execute_cached(kRollback);
  return committed;
}

}  // namespace orlith::sqlite
