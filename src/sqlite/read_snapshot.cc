// The pinned read transaction of multi-statement reads.
#include "sqlite/read_snapshot.h"

#include <utility>

namespace orlith::sqlite {

namespace {

// Always one row, and reading it opens the read transaction on the file.
constexpr std::string_view kPin = "SELECT count(*) FROM sqlite_schema";

}  // namespace

Result<ReadSnapshot> ReadSnapshot::begin(Connection& conn) {
  ReadSnapshot snapshot;
  if (conn.in_transaction()) return snapshot;
  auto stmt = conn.cached(kPin);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto row = (*stmt)->step(); !row) return std::unexpected(row.error());
  snapshot.pin_ = std::move(*stmt);
  return snapshot;
}

}  // namespace orlith::sqlite
