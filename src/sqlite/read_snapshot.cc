// The pinned read transaction of multi-statement reads.
#include "sqlite/read_snapshot.h"

#include <utility>

#include "error/try.h"

namespace orlith::sqlite {

namespace {

// Always one row, and reading it opens the read transaction on the file.
constexpr std::string_view kPin = "SELECT count(*) FROM sqlite_schema";

}  // namespace

Result<ReadSnapshot> ReadSnapshot::begin(Connection& conn) {
  ReadSnapshot snapshot;
  if (conn.in_transaction()) return snapshot;
  ORLITH_ASSIGN_OR_RETURN(auto stmt, conn.cached(kPin));
  ORLITH_TRY(stmt->step());
  snapshot.pin_ = std::move(stmt);
  return snapshot;
}

}  // namespace orlith::sqlite
