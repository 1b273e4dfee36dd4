// Opening, configuring and running statements on an owned SQLite connection.
#include "sqlite/connection.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <utility>

#include "vecfn/vector_functions.h"

namespace orlith::sqlite {

namespace {

constexpr std::string_view kBeginImmediate = "BEGIN IMMEDIATE";
// SQLite's index of the first attached database, after "main" (0) and "temp" (1).
constexpr int kFirstAttached = 2;

// The ledger's connection set-up, in the order it is applied.
constexpr const char* kLedgerPragmas[] = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = NORMAL",
    "PRAGMA foreign_keys = ON",
    "PRAGMA recursive_triggers = OFF",
    "PRAGMA analysis_limit = 400",
};

int open_flags(OpenMode mode) {
  // Never SQLITE_OPEN_URI: a path is a path, not a set of options. The flag alone does
  // not ensure it on this build (see plain_filename).
  switch (mode) {
    case OpenMode::ReadWriteCreate: return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    case OpenMode::ReadWrite: return SQLITE_OPEN_READWRITE;
    case OpenMode::ReadOnly: return SQLITE_OPEN_READONLY;
  }
  return SQLITE_OPEN_READONLY;
}

// True when `tail` holds nothing but white space and comments.
bool tail_is_empty(sqlite3* db, const char* tail, const char* end) {
  while (tail < end) {
    sqlite3_stmt* next = nullptr;
    const char* rest = nullptr;
    int rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &next, &rest);
    if (rc != SQLITE_OK) return false;
    if (next != nullptr) {
      sqlite3_finalize(next);
      return false;
    }
    if (rest == tail) break;
    tail = rest;
  }
  return true;
}

Access::Kind access_kind(int action) {
  switch (action) {
    case SQLITE_READ: return Access::Kind::Read;
    case SQLITE_SELECT: return Access::Kind::Select;
    case SQLITE_FUNCTION: return Access::Kind::Function;
    case SQLITE_RECURSIVE: return Access::Kind::Recursive;
    case SQLITE_TRANSACTION: return Access::Kind::Transaction;
    case SQLITE_SAVEPOINT: return Access::Kind::Savepoint;
    case SQLITE_PRAGMA: return Access::Kind::Pragma;
    case SQLITE_INSERT: return Access::Kind::Insert;
    case SQLITE_UPDATE: return Access::Kind::Update;
    case SQLITE_DELETE: return Access::Kind::Delete;
    default: return Access::Kind::Other;
  }
}

int authorize(void* allow, int action, const char* first, const char* second, const char* database, const char*) {
  Access access{access_kind(action), first != nullptr ? first : "", std::nullopt, database != nullptr ? database : ""};
  if (second != nullptr) access.second = second;
  return (*static_cast<const Authorizer*>(allow))(access) ? SQLITE_OK : SQLITE_DENY;
}

int on_wal_commit(void* hook, sqlite3* db, const char* schema, int frames) {
  // The commit has happened whatever the hook does.
  (*static_cast<const WalHook*>(hook))(WalCommit(db, schema, frames));
  return SQLITE_OK;
}

int check_stop(void* stop) { return (*static_cast<const StopCheck*>(stop))() ? 1 : 0; }

}  // namespace

std::string plain_filename(std::string_view path) {
  // SQLite compares the prefix byte for byte; an absolute name cannot carry it.
  if (path.starts_with("file:")) return "./" + std::string(path);
  return std::string(path);
}

Result<Connection> Connection::open(const std::string& path, OpenMode mode) {
  // SQLite reads the name up to its first NUL, which would open another file.
  if (path.find('\0') != std::string::npos) return std::unexpected(Error::misuse("path contains a NUL byte"));
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(plain_filename(path).c_str(), &db, open_flags(mode), nullptr);
  if (rc != SQLITE_OK) {
    Error error = Error::capture(db);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  Connection conn(db);
  if (auto r = conn.prepare_defaults(); !r) return std::unexpected(r.error());
  return conn;
}

Result<Connection> Connection::open_memory() {
  return open(":memory:", OpenMode::ReadWriteCreate);
}

Result<void> Connection::prepare_defaults() {
  sqlite3_extended_result_codes(db_, 1);
  ConnectionMutex hold(db_);
  if (int rc = vecfn::register_vector_functions(db_, &vectors_); rc != SQLITE_OK) {
    return std::unexpected(Error::capture(db_));
  }
  return execute("PRAGMA recursive_triggers = OFF");
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      statements_(std::move(other.statements_)),
      memo_(std::move(other.memo_)),
      vectors_(std::exchange(other.vectors_, nullptr)),
      authorizer_(std::move(other.authorizer_)),
      wal_hook_(std::move(other.wal_hook_)),
      stop_check_(std::move(other.stop_check_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    statements_.close();
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    statements_ = std::move(other.statements_);
    memo_ = std::move(other.memo_);
    vectors_ = std::exchange(other.vectors_, nullptr);
    authorizer_ = std::move(other.authorizer_);
    wal_hook_ = std::move(other.wal_hook_);
    stop_check_ = std::move(other.stop_check_);
  }
  return *this;
}

Connection::~Connection() {
  statements_.close();
  // close_v2 defers the close until every statement of the connection is finalised.
  sqlite3_close_v2(db_);
}

Result<void> Connection::configure_ledger(const LedgerPragmas& pragmas) {
  // The common set-up first: its busy timeout must hold for the journal-mode PRAGMA,
  // which reads the file and may meet a lock (another connection opened in the
  // meantime: the cadence's, a cold fold's).
  if (auto r = configure_common(pragmas.cache_size); !r) return r;
  for (const char* pragma : kLedgerPragmas) {
    if (auto r = execute(pragma); !r) return r;
  }
  if (pragmas.query_only) return execute("PRAGMA query_only = ON");
  return {};
}

Result<void> Connection::configure_common(std::optional<std::int64_t> cache_size) {
  if (auto r = execute(fmt::format("PRAGMA busy_timeout = {}", kBusyTimeoutMs)); !r) return r;
  if (cache_size) return execute(fmt::format("PRAGMA cache_size = {}", *cache_size));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  // SQLite refuses a null text as misuse without setting the connection's error, so
  // the capture below would report an older failure.
  if (sql.data() == nullptr) sql = "";
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  ConnectionMutex hold(db_);
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(Error::capture(db_));
  Statement statement(db_, stmt);
  if (stmt == nullptr) return std::unexpected(Error::misuse("empty statement"));
  if (!tail_is_empty(db_, tail, sql.data() + sql.size())) {
    return std::unexpected(Error::misuse("trailing SQL after the statement"));
  }
  return statement;
}

Result<CachedStatement> Connection::cached(std::string_view sql) {
  return statements_.borrow(sql, [this](std::string_view text) { return prepare(text); });
}

Result<void> Connection::execute_cached(std::string_view sql) {
  auto stmt = cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return (*stmt)->run();
}

Result<Statement> Connection::prepare_first(std::string_view sql) {
  if (sql.data() == nullptr) sql = "";
  sqlite3_stmt* stmt = nullptr;
  ConnectionMutex hold(db_);
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(Error::capture(db_));
  if (stmt == nullptr) return std::unexpected(Error::misuse("empty statement"));
  return Statement(db_, stmt);
}

Result<Statement> Connection::prepare_first_reading(std::string_view sql) {
  auto stmt = prepare_first(sql);
  if (!stmt) return stmt;
  // VACUUM and a write both count as changes; ATTACH and pragmas do not, which is why
  // a connection that must only read also needs an authorizer.
  if (sqlite3_stmt_readonly(stmt->handle()) == 0 && sqlite3_stmt_isexplain(stmt->handle()) == 0) {
    return std::unexpected(Error{SQLITE_READONLY, SQLITE_READONLY, sqlite3_errstr(SQLITE_READONLY)});
  }
  return stmt;
}

Result<void> Connection::execute(std::string_view sql, std::span<const Value> params) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_all(params); !r) return r;
  return stmt->run();
}

Result<void> Connection::execute_script(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  ConnectionMutex hold(db_);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error error = Error::capture(db_);
    if (message != nullptr) error.message = message;
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

Result<std::optional<Value>> Connection::query_value(std::string_view sql, std::span<const Value> params) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_all(params); !r) return std::unexpected(r.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Value>{};
  return std::optional<Value>(stmt->value(0));
}

Result<std::int64_t> Connection::query_int64(std::string_view sql, std::span<const Value> params) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_all(params); !r) return std::unexpected(r.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(Error::misuse("query returned no row"));
  return stmt->int64(0);
}

std::string Connection::file_name() const {
  // Empty for an in-memory or temporary database; SQLite gives the full path otherwise.
  const char* name = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  return name ? name : "";
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::set_authorizer(Authorizer allow) {
  auto held = std::make_unique<Authorizer>(std::move(allow));
  sqlite3_set_authorizer(db_, authorize, held.get());
  // Freed only once SQLite holds the new one.
  authorizer_ = std::move(held);
}

bool WalCommit::checkpoint_passive() const {
  return sqlite3_wal_checkpoint_v2(db_, schema_, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK;
}

Result<void> Connection::sync_main_file() const {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr) {
    return std::unexpected(Error::misuse("the connection has no open main database file"));
  }
  if (int rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL); rc != SQLITE_OK) {
    return std::unexpected(Error{rc & 0xff, rc, sqlite3_errstr(rc)});
  }
  return {};
}

std::optional<std::uint32_t> Connection::file_change_counter(std::string_view schema) const {
  // The header's fixed offset; its four bytes are big-endian.
  constexpr sqlite3_int64 kChangeCounterOffset = 24;
  const std::string name(schema);
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_, name.c_str(), SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr) {
    return std::nullopt;
  }
  unsigned char bytes[4] = {};
  if (file->pMethods->xRead(file, bytes, sizeof bytes, kChangeCounterOffset) != SQLITE_OK) return std::nullopt;
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

void Connection::set_wal_hook(WalHook hook) {
  auto held = std::make_unique<WalHook>(std::move(hook));
  sqlite3_wal_hook(db_, on_wal_commit, held.get());
  wal_hook_ = std::move(held);
}

void Connection::interrupt() const { sqlite3_interrupt(db_); }

void Connection::set_stop_check(int every_steps, StopCheck stop) {
  auto held = std::make_unique<StopCheck>(std::move(stop));
  sqlite3_progress_handler(db_, every_steps, check_stop, held.get());
  stop_check_ = std::move(held);
}

Result<ImmediateTransaction> ImmediateTransaction::begin(Connection& conn) {
  // Inside a transaction already: this one joins it and leaves its end to its owner.
  if (conn.in_transaction()) return ImmediateTransaction(conn, true);
  // A compiled BEGIN IMMEDIATE takes the write locks of the files attached when it was
  // compiled, and ATTACH does not expire it. Compiled before the archive was attached,
  // it would leave the archive to the transaction's first write there, after its reads:
  // a read lock turned write lock, which SQLite refuses at once, without the busy
  // timeout, while another connection writes that file. With a file attached, the
  // statement is compiled afresh and takes every file's lock from the start, each
  // waiting its turn, in the order of attachment: the ledger first, always.
  const bool attached = sqlite3_db_name(conn.handle(), kFirstAttached) != nullptr;
  auto begun = attached ? conn.execute(kBeginImmediate) : conn.execute_cached(kBeginImmediate);
  if (!begun) return std::unexpected(begun.error());
  return ImmediateTransaction(conn, false);
}

Result<ImmediateTransaction> ImmediateTransaction::begin_within(Connection& conn, std::chrono::milliseconds wait) {
  if (conn.in_transaction()) return begin(conn);
  auto timeout = conn.query_int64("PRAGMA busy_timeout");
  if (!timeout) return std::unexpected(timeout.error());
  sqlite3_busy_timeout(conn.handle(), static_cast<int>(wait.count()));
  auto begun = begin(conn);
  sqlite3_busy_timeout(conn.handle(), static_cast<int>(*timeout));
  return begun;
}

ImmediateTransaction::ImmediateTransaction(ImmediateTransaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), joined_(other.joined_) {}

ImmediateTransaction::~ImmediateTransaction() { (void)rollback(); }

Result<void> ImmediateTransaction::commit() {
  if (conn_ == nullptr) return std::unexpected(Error::misuse("transaction already finished"));
  if (joined_) {
    conn_ = nullptr;
    return {};
  }
  auto r = conn_->execute_cached("COMMIT");
  // A failed COMMIT (SQLITE_BUSY) leaves the transaction open: keep it so the
  // destructor rolls it back.
  if (r) conn_ = nullptr;
  return r;
}

Result<void> ImmediateTransaction::rollback() {
  if (conn_ == nullptr) return {};
  Connection* conn = std::exchange(conn_, nullptr);
  // A joined transaction is rolled back by its owner, which learns of the failure.
  if (joined_) return {};
  // An error inside the transaction may already have rolled it back.
  if (!conn->in_transaction()) return {};
  return conn->execute("ROLLBACK");
}

}  // namespace orlith::sqlite
