// The get-or-open protocol of the diagnostic connection, the run-and-collect step and
// the stopping of a running statement.
#include "connection/diagnostic.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "connection/diagnostic_gate.h"
#include "error/try.h"
#include "temporal/snapshot.h"

namespace orlith::connection {

namespace {

// The request whose statement this thread prepares and steps, if any. The stop check is
// the connection's, shared by every request that runs on it, but SQLite calls it on
// the thread that steps the statement: through this it stops only that thread's own
// request, and never one that nobody stopped, whatever ran on the connection before.
thread_local const DiagnosticCancel* t_request = nullptr;

// Marks `cancel` as this thread's request for a scope.
class RequestOnThisThread {
 public:
  explicit RequestOnThisThread(const DiagnosticCancel& cancel) : outer_(std::exchange(t_request, &cancel)) {}
  ~RequestOnThisThread() { t_request = outer_; }
  RequestOnThisThread(const RequestOnThisThread&) = delete;
  RequestOnThisThread& operator=(const RequestOnThisThread&) = delete;

 private:
  const DiagnosticCancel* outer_;
};

bool request_stopped() { return t_request != nullptr && t_request->cancelled(); }

}  // namespace

DiagnosticSlot::DiagnosticSlot(std::filesystem::path ledger, std::optional<std::int32_t> cache_size)
    : ledger_(std::move(ledger)), cache_size_(cache_size) {}

DbError DiagnosticSlot::cannot_open(std::string reason) const {
  return DbError::diagnostic_conn(temporal::snapshot::path_text(ledger_), std::move(reason));
}

Result<std::shared_ptr<sqlite::Connection>> DiagnosticSlot::connection() {
  // A read-only open cannot create the file, and SQLite would report its absence only
  // as "unable to open database file"; say why instead.
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(ledger_, ec)) || ec) {
    return std::unexpected(cannot_open(std::string(kDiagnosticNoFile)));
  }

  std::lock_guard guard(lock_);
  if (cached_) {
    auto dirty = scrub(*cached_);
    // Another request may still be running on its copy; only the slot lets go.
    if (!dirty || *dirty) cached_.reset();
  }
  if (cached_) {
    ORLITH_TRY(cached_->configure_common(cache_size_));
  } else {
    ORLITH_ASSIGN_OR_RETURN(auto fresh, open_fresh());
    cached_ = std::move(fresh);
  }
  return cached_;
}

bool DiagnosticSlot::holds_connection() {
  std::lock_guard guard(lock_);
  return cached_ != nullptr;
}

Result<std::shared_ptr<sqlite::Connection>> DiagnosticSlot::open_fresh() const {
  // The read-only flag alone keeps the ledger as it is; the gate keeps everything else.
  auto conn = sqlite::Connection::open(ledger_.native(), sqlite::OpenMode::ReadOnly);
  if (!conn) return std::unexpected(cannot_open(conn.error().message));
  gate_reading_only(*conn, cache_size_);
  conn->set_stop_check(kStopCheckSteps, request_stopped);
  ORLITH_TRY(conn->configure_common(cache_size_));
  return std::make_shared<sqlite::Connection>(std::move(*conn));
}

void DiagnosticCancel::cancel() {
  std::lock_guard guard(lock_);
  cancelled_ = true;
  // SQLite forgets this interrupt when no statement of the connection runs yet (the
  // first step clears it); the flag above is what the stop check then finds. The
  // interrupt reaches every statement running on the connection, another request's
  // too, as it always has.
  if (running_ != nullptr) running_->interrupt();
}

void DiagnosticSlot::stop() {
  std::lock_guard guard(runs_lock_);
  stopped_ = true;
  for (DiagnosticCancel* cancel : running_) cancel->cancel();
}

Result<DiagnosticSlot::Running> DiagnosticSlot::run(DiagnosticCancel& cancel, sqlite::Connection& conn) {
  std::lock_guard guard(runs_lock_);
  std::lock_guard own(cancel.lock_);
  // A stop that came before the request is kept here; one that comes later, by the
  // stop check.
  if (stopped_ || cancel.cancelled_) return std::unexpected(DbError(sqlite::Error::interrupted()));
  cancel.running_ = &conn;
  running_.push_back(&cancel);
  return Running(*this, cancel);
}

void DiagnosticSlot::finish(DiagnosticCancel& cancel) {
  std::lock_guard guard(runs_lock_);
  std::lock_guard own(cancel.lock_);
  cancel.running_ = nullptr;
  running_.erase(std::find(running_.begin(), running_.end(), &cancel));
}

Result<bool> scrub(sqlite::Connection& conn) {
  if (conn.in_transaction()) {
    ORLITH_TRY(conn.execute("ROLLBACK"));
  }
  return diagnostic_is_dirty(conn);
}

Result<bool> diagnostic_is_dirty(sqlite::Connection& conn) {
  ORLITH_ASSIGN_OR_RETURN(auto version, conn.query_value("PRAGMA temp.schema_version"));
  if (!version) return true;
  const auto* number = std::get_if<std::int64_t>(&*version);
  if (number == nullptr) return std::unexpected(DbError(sqlite::Error::misuse("temp.schema_version is not an integer")));
  if (*number != 0) return true;

  // Reading temp.schema_version above opened the temp database, so main and temp are
  // the two rows of a clean connection.
  ORLITH_ASSIGN_OR_RETURN(auto list, conn.prepare("PRAGMA database_list"));
  int databases = 0;
  for (;;) {
    ORLITH_ASSIGN_OR_RETURN(auto row, list.step());
    if (!row) break;
    ++databases;
  }
  return databases >= 3;
}

Result<std::vector<SqlRow>> collect_rows(sqlite::Statement& stmt) {
  std::vector<SqlRow> rows;
  for (;;) {
    ORLITH_ASSIGN_OR_RETURN(auto more, stmt.step());
    if (!more) return rows;
    SqlRow row;
    const int columns = stmt.column_count();
    row.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) row.push_back(stmt.value(i));
    rows.push_back(std::move(row));
  }
}

Result<std::vector<SqlRow>> diagnostic_rows(DiagnosticSlot& slot, std::string_view sql,
                                            std::span<const sqlite::Value> params, DiagnosticCancel& cancel) {
  ORLITH_ASSIGN_OR_RETURN(auto conn, slot.connection());
  ORLITH_ASSIGN_OR_RETURN(auto running, slot.run(cancel, *conn));
  const RequestOnThisThread stoppable(cancel);
  ORLITH_ASSIGN_OR_RETURN(auto stmt, conn->prepare_first_reading(sql));
  ORLITH_TRY(stmt.bind_all(params));
  if (cancel.before_first_step_) cancel.before_first_step_();
  return collect_rows(stmt);
}

Result<std::vector<SqlRow>> diagnostic_rows(DiagnosticSlot& slot, std::string_view sql,
                                            std::span<const sqlite::Value> params) {
  DiagnosticCancel uncancelled;
  return diagnostic_rows(slot, sql, params, uncancelled);
}

}  // namespace orlith::connection
