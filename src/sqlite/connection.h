// An owned SQLite connection, with the ledger's connection set-up and our vector
// functions registered on it. Every connection the engine opens comes from here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sqlite/error.h"
#include "sqlite/statement.h"
#include "sqlite/statement_cache.h"
#include "sqlite/value.h"
#include "sqlite/view_memo.h"

struct sqlite3;

namespace orlith::vecfn {
class ConnectionVectors;
}

namespace orlith::sqlite {

enum class OpenMode {
  ReadWriteCreate,  // the ledger's writer and reader connections
  ReadWrite,
  ReadOnly,         // the diagnostic connection
};

// The busy timeout every ledger connection gets, in milliseconds.
inline constexpr int kBusyTimeoutMs = 5000;

// One action a statement asks leave for while SQLite prepares it: the authorizer's
// action code, named where a caller tells them apart, with its arguments as SQLite
// passes them (a table, pragma or file name first; a column, function name or pragma
// value second, absent when SQLite passes none; the schema name, empty when none).
struct Access {
  enum class Kind : std::uint8_t {
    Read, Select, Function, Recursive, Transaction, Savepoint, Pragma, Insert, Update, Delete,
    Other,  // attach, detach, create, drop, alter, analyze, reindex and any code added later
  };
  Kind kind = Kind::Other;
  std::string_view first;
  std::optional<std::string_view> second;
  std::string_view database;
};
// True to allow the action. Called on the thread that prepares; it must not throw.
using Authorizer = std::function<bool(const Access&)>;

// One commit that wrote frames to a write-ahead log, as the committing connection's WAL
// hook sees it, on the committing thread before the commit returns: the schema whose log
// it is ("main", or an attached database's name) and the frames that log then holds.
class WalCommit {
 public:
  WalCommit(sqlite3* db, const char* schema, int frames) : db_(db), schema_(schema), frames_(frames) {}
  std::string_view schema() const { return schema_; }
  int frames() const { return frames_; }
  // A PASSIVE checkpoint of that log there and then, as SQLite's automatic checkpoint
  // runs one: it copies what no reader still needs and never waits. True when it ran;
  // false when another connection's checkpoint held the log or it failed, which, like a
  // failed automatic checkpoint, leaves the log for a later pass.
  bool checkpoint_passive() const;

 private:
  sqlite3* db_;
  const char* schema_;  // SQLite's, alive for the hook's call
  int frames_;
};
// Called for each such commit. It must not throw.
using WalHook = std::function<void(const WalCommit&)>;

// Asked while a statement runs whether to stop it: true ends the statement as an
// interrupt does (SQLITE_INTERRUPT, "interrupted"). Called on the thread that steps the
// statement; it must not throw.
using StopCheck = std::function<bool()>;

// How a ledger connection is configured after opening.
struct LedgerPragmas {
  bool query_only = false;                // the reader connections
  std::optional<std::int64_t> cache_size;  // "PRAGMA cache_size = N" when set
};

// `path` as SQLite must be given it to read it as a file name. This SQLite build reads
// a name beginning "file:" as a URI whatever the open flags say ("file:x?mode=memory"
// would be an in-memory database), so such a name gets "./" in front, which names the
// same file. Every other name comes back unchanged. Also for ATTACH, which reads its
// file name the same way.
std::string plain_filename(std::string_view path);

class Connection {
 public:
  // Opens `path` (never as a URI), registers the vector functions and turns recursive
  // triggers off: this SQLite build turns them on by default, and the ledger's
  // triggers are written for them being off.
  static Result<Connection> open(const std::string& path, OpenMode mode);
  // A private in-memory database, for tests and scratch work.
  static Result<Connection> open_memory();

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Applies configure_common, then the ledger's PRAGMAs: WAL, synchronous NORMAL, foreign
  // keys on, recursive triggers off, analysis limit 400, and for readers query_only.
  Result<void> configure_ledger(const LedgerPragmas& pragmas);
  // The set-up every connection of a ledger gets, the read-only diagnostic one
  // included: busy timeout kBusyTimeoutMs, then "PRAGMA cache_size = N" when a size is given.
  Result<void> configure_common(std::optional<std::int64_t> cache_size);

  // Prepares exactly one statement; trailing SQL after it is refused, so a caller's
  // text can never smuggle a second statement in.
  Result<Statement> prepare(std::string_view sql);
  // A statement of `sql` lent from this connection's cache, prepared as `prepare` does
  // when none is idle: for the engine's own texts that run again and again (a walk's).
  // The lease must end before anything else on this thread steps the connection and
  // expects the statement finished: until then it may hold the read transaction open.
  Result<CachedStatement> cached(std::string_view sql);
  // Runs `sql` to completion from the cache: for the engine's own short texts run on
  // every read or write (BEGIN, COMMIT), compiled once per connection.
  Result<void> execute_cached(std::string_view sql);
  // Statements `cached` has prepared since the connection opened.
  std::uint64_t cached_prepares() const { return statements_.prepared(); }

  // The state of the file this connection's open read transaction reads; nullopt when
  // none is open.
  std::optional<ViewStamp> view() const { return view_stamp(db_); }
  // Values derived from the file, kept with this connection under the view they were
  // read in.
  ViewMemo& memo() const { return *memo_; }
  // What this connection's vector searches keep (vecfn/vector_copy.h).
  vecfn::ConnectionVectors& vectors() const { return *vectors_; }

  // Prepares the first statement of `sql` and drops whatever follows it unread and
  // unrun: only for a caller's own text on the read-only diagnostic connection.
  Result<Statement> prepare_first(std::string_view sql);
  // As prepare_first, for a caller who may only read: a statement that would change a
  // database when stepped is finalised unrun and refused with the error SQLite gives a
  // write on a read-only database. An EXPLAIN never runs its statement, so it passes.
  Result<Statement> prepare_first_reading(std::string_view sql);
  // Prepares, binds and runs one statement to completion.
  Result<void> execute(std::string_view sql, std::span<const Value> params = {});
  // Runs a script of several statements: only for the engine's own constant texts.
  Result<void> execute_script(std::string_view sql);

  // The single value of the first row, or nullopt when the statement yields no row.
  Result<std::optional<Value>> query_value(std::string_view sql, std::span<const Value> params = {});
  // The integer of the first row's first column; a missing row or another type is an error.
  Result<std::int64_t> query_int64(std::string_view sql, std::span<const Value> params = {});

  // The full path of the main database file; empty for an in-memory database.
  std::string file_name() const;
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }

  // Consulted for every action of every statement prepared on this connection from now
  // on, those SQLite prepares inside another (a pragma table's) included; a refused
  // action fails the prepare with SQLITE_AUTH "not authorized". Replaces the one before.
  void set_authorizer(Authorizer allow);
  // Installs `hook` in place of SQLite's automatic checkpoint (the two share one slot,
  // so a later "PRAGMA wal_autocheckpoint" replaces the hook). Replaces the one before.
  void set_wal_hook(WalHook hook);
  // Flushes to disk what has been written to the main database file, through the file
  // handle SQLite holds for it (a handle of our own, once closed, would drop the
  // process's locks on the file). Misuse when the connection has no such file.
  Result<void> sync_main_file() const;
  // The file change counter in the header of the database file attached as `schema`
  // (bytes 24 to 27): every commit in rollback-journal mode raises it. Read through the
  // file handle SQLite holds, as above. None when no such file is open or its header
  // cannot be read whole (an empty file).
  std::optional<std::uint32_t> file_change_counter(std::string_view schema) const;
  // Makes the statements running on this connection fail with SQLITE_INTERRUPT at their
  // next check; one that is not running is not touched. Safe from any thread while the
  // connection lives.
  void interrupt() const;
  // Consults `stop` every `every_steps` virtual-machine steps of every statement running
  // on this connection. Unlike interrupt(), it also reaches a statement that had not
  // started when the stop was asked for: SQLite forgets an interrupt that comes while
  // none of the connection's statements runs, at the next one's first step. It takes
  // SQLite's one progress-handler slot; replaces the one before.
  void set_stop_check(int every_steps, StopCheck stop);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  Result<void> prepare_defaults();

  sqlite3* db_ = nullptr;
  StatementCache statements_;  // finalised before the connection closes
  // On the heap, as its mutex cannot move.
  std::unique_ptr<ViewMemo> memo_ = std::make_unique<ViewMemo>();
  vecfn::ConnectionVectors* vectors_ = nullptr;  // owned by the connection's registration of vector_top_k
  // On the heap so that the addresses SQLite holds survive a move of the connection.
  std::unique_ptr<Authorizer> authorizer_;
  std::unique_ptr<WalHook> wal_hook_;
  std::unique_ptr<StopCheck> stop_check_;
};

// "BEGIN IMMEDIATE" ... "COMMIT"; rolls back when it goes out of scope uncommitted.
// Begun, it holds the write lock of every file the connection has attached, the main
// one first, each taken within the busy timeout.
// Begun on a connection already inside a transaction (the write actor holds one around
// every stamping command), it joins that transaction: its commit and its rollback do
// nothing, and the one who began the transaction ends it, rolling it back whole when
// the work inside failed. A savepoint would undo less, but makes SQLite journal every
// page a large batch touches a second time.
class ImmediateTransaction {
 public:
  static Result<ImmediateTransaction> begin(Connection& conn);
  // As begin, waiting at most `wait` for another connection's write lock rather than the
  // busy timeout; the connection's busy timeout is as it was afterwards. A lock not had
  // in time is an error whose busy() is true.
  static Result<ImmediateTransaction> begin_within(Connection& conn, std::chrono::milliseconds wait);

  ImmediateTransaction(ImmediateTransaction&& other) noexcept;
  ImmediateTransaction& operator=(ImmediateTransaction&&) = delete;
  ImmediateTransaction(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;
  ~ImmediateTransaction();

  Result<void> commit();
  // Rolls back now; does nothing when already finished.
  Result<void> rollback();
  bool active() const { return conn_ != nullptr; }

 private:
  ImmediateTransaction(Connection& conn, bool joined) : conn_(&conn), joined_(joined) {}
  Connection* conn_;
  bool joined_;  // began inside another transaction, which it leaves to its owner
};

}  // namespace orlith::sqlite
