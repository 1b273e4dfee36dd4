// The engine handle's diagnostic connection: a read-only connection on the ledger file,
// opened on first use, for SQL of the caller's own choosing, which it may only read
// (diagnostic_gate). That SQL may leave a transaction open, so every reuse first cleans
// and checks the connection and replaces it when the check fails. A request can be
// stopped from another thread, by its caller or by the handle's close, whether its
// statement has started or not.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "error/db_error.h"
#include "sqlite/connection.h"
#include "sqlite/value.h"

namespace orlith::connection {

// How many virtual-machine steps a diagnostic statement runs between two looks at
// whether its request was stopped. A thousand steps take some tens of microseconds and
// a look a few nanoseconds: the looks cost nothing measurable, and a stop is seen at
// once. The interrupt sent with it often ends a running statement sooner still.
inline constexpr int kStopCheckSteps = 1000;

// The reason of DiagnosticConn when the ledger path cannot be looked up.
inline constexpr std::string_view kDiagnosticNoFile = "the file does not exist, and a read-only open cannot create it";

// One result row, its values in column order as stored.
using SqlRow = std::vector<sqlite::Value>;

class DiagnosticSlot;

// Stops one diagnostic request from another thread: cancel() before the request is
// registered makes it fail at once; later, until the request returns, it ends the
// statement, running or still to start, within kStopCheckSteps virtual-machine steps
// (a statement that ends sooner may return its rows). Either way the request fails
// with SQLite's "interrupted" (Engine). Must outlive the request it is given to.
class DiagnosticCancel {
 public:
  void cancel();
  // Whether cancel() has been called, by the caller or by the slot's stop.
  bool cancelled() const { return cancelled_.load(); }

  // For tests: `hook` runs on the request's thread once the request can be stopped and
  // its statement is prepared and bound, just before the statement's first step. Set
  // before the request starts.
  void pause_before_first_step(std::function<void()> hook) { before_first_step_ = std::move(hook); }

 private:
  friend class DiagnosticSlot;
  friend Result<std::vector<SqlRow>> diagnostic_rows(DiagnosticSlot& slot, std::string_view sql,
                                                     std::span<const sqlite::Value> params, DiagnosticCancel& cancel);
  std::function<void()> before_first_step_;  // set before the request, read by it
  std::mutex lock_;
  // Written under lock_; read without it by the statement's stop check.
  std::atomic<bool> cancelled_ = false;
  sqlite::Connection* running_ = nullptr;  // guarded by lock_; the connection it runs on
};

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

  // Cancels every request running through diagnostic_rows, as their own cancel would,
  // and makes every later one fail before it starts: the handle's close, so that it
  // never waits on a statement that does not end. For good.
  void stop();

  // Marks `cancel` as running on `conn` until the returned guard ends; Engine
  // "interrupted" when the slot is stopped or `cancel` was already cancelled.
  class Running;
  Result<Running> run(DiagnosticCancel& cancel, sqlite::Connection& conn);

 private:
  Result<std::shared_ptr<sqlite::Connection>> open_fresh() const;
  DbError cannot_open(std::string reason) const;
  void finish(DiagnosticCancel& cancel);

  const std::filesystem::path ledger_;
  const std::optional<std::int32_t> cache_size_;
  std::mutex lock_;
  std::shared_ptr<sqlite::Connection> cached_;  // guarded by lock_
  // Taken before a DiagnosticCancel's own lock, never after it.
  std::mutex runs_lock_;
  bool stopped_ = false;                   // guarded by runs_lock_
  std::vector<DiagnosticCancel*> running_;  // guarded by runs_lock_
};

class DiagnosticSlot::Running {
 public:
  Running(Running&& other) noexcept
      : slot_(std::exchange(other.slot_, nullptr)), cancel_(std::exchange(other.cancel_, nullptr)) {}
  Running& operator=(Running&&) = delete;
  ~Running() {
    if (slot_ != nullptr) slot_->finish(*cancel_);
  }

 private:
  friend class DiagnosticSlot;
  Running(DiagnosticSlot& slot, DiagnosticCancel& cancel) : slot_(&slot), cancel_(&cancel) {}
  DiagnosticSlot* slot_;
  DiagnosticCancel* cancel_;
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
// statement's failure (syntax, a refusal of the gate, a write) is Engine, and so is
// its interruption through `cancel` or the slot's stop.
Result<std::vector<SqlRow>> diagnostic_rows(DiagnosticSlot& slot, std::string_view sql,
                                            std::span<const sqlite::Value> params, DiagnosticCancel& cancel);
// The same for a request nobody cancels but the slot's stop.
Result<std::vector<SqlRow>> diagnostic_rows(DiagnosticSlot& slot, std::string_view sql,
                                            std::span<const sqlite::Value> params);

}  // namespace orlith::connection
