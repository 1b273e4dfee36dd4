// The engine handle's diagnostic connection: a read-only connection on the ledger file,
// opened on first use, for SQL of the caller's own choosing. That SQL may leave the
// connection altered (a transaction open, temporary objects, an attached database), so
// every reuse first cleans and checks it and replaces it when the check fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error/db_error.h"
#include "sqlite/connection.h"
#include "sqlite/value.h"

namespace orlith::connection {

// The reason of DiagnosticConn when the ledger path cannot be looked up.
inline constexpr std::string_view kDiagnosticNoFile = "the file does not exist, and a read-only open cannot create it";

// One result row, its values in column order as stored.
using SqlRow = std::vector<sqlite::Value>;

// The handle's slot for the diagnostic connection; empty until the first request.
class DiagnosticSlot {
 public:
  // `ledger` is the path the handle was opened with; `cache_size` the reader's, applied
  // to this connection too.
  DiagnosticSlot(std::filesystem::path ledger, std::optional<std::int32_t> cache_size);

  DiagnosticSlot(const DiagnosticSlot&) = delete;
  DiagnosticSlot& operator=(const DiagnosticSlot&) = delete;

  // A shared copy of a connection open read-only on the ledger, with no open
  // transaction, no temporary schema objects and no attached database, its common
  // set-up applied in this request. DiagnosticConn when the ledger path cannot be
  // looked up (checked on every request, before anything else) or the open fails;
  // the set-up's Engine error otherwise, which keeps a cached connection cached.
  // The lock covers the cleaning, the checks and the open, not what the caller then
  // runs on the copy: serialising statements on it is the caller's affair.
  Result<std::shared_ptr<sqlite::Connection>> connection();

  // Whether a connection is cached now; for tests.
  bool holds_connection();

 private:
  Result<std::shared_ptr<sqlite::Connection>> open_fresh() const;
  DbError cannot_open(std::string reason) const;

  const std::filesystem::path ledger_;
  const std::optional<std::int32_t> cache_size_;
  std::mutex lock_;
  std::shared_ptr<sqlite::Connection> cached_;  // guarded by lock_
};

// Rolls back a transaction left open, then diagnostic_is_dirty. An error means the
// connection must be discarded, like a dirty one; neither is ever reported.
Result<bool> scrub(sqlite::Connection& conn);
// True when temporary schema objects exist or a database is attached besides main
// and temp.
Result<bool> diagnostic_is_dirty(sqlite::Connection& conn);

// Every remaining row of `stmt`, each value as its own storage class. Engine on failure.
Result<std::vector<SqlRow>> collect_rows(sqlite::Statement& stmt);

// Runs the first statement of `sql` on the diagnostic connection with `params` bound by
// position and returns its rows; anything after that statement is ignored unrun. The
// statement's failure (syntax, a write refused by the read-only open) is Engine.
Result<std::vector<SqlRow>> diagnostic_rows(DiagnosticSlot& slot, std::string_view sql,
                                            std::span<const sqlite::Value> params);

}  // namespace orlith::connection
