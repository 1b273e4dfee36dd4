// Lending and taking back a connection's cached statements.
#include "sqlite/statement_cache.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <utility>

namespace orlith::sqlite {

// Shared by the cache and every lease, so a lease may end after its connection closed.
// Nothing that takes the connection's mutex runs while `mutex` is held: a caller may
// hold the connection's mutex when a lease ends, and taking the two in both orders
// could deadlock. (sqlite3_sql takes no mutex.)
struct CachedStatement::Pool {
  struct Idle {
    std::size_t key;
    Statement stmt;
  };
  std::mutex mutex;
  bool open = true;      // guarded by mutex
  std::list<Idle> idle;  // most recently returned first; guarded by mutex
  std::atomic<std::uint64_t> prepared{0};
};

namespace {

bool same_text(const Statement& stmt, std::string_view sql) {
  const char* text = sqlite3_sql(stmt.handle());
  return text != nullptr && std::strlen(text) == sql.size() && sql.compare(0, sql.size(), text) == 0;
}

}  // namespace

CachedStatement& CachedStatement::operator=(CachedStatement&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    key_ = other.key_;
    stmt_ = std::move(other.stmt_);
  }
  return *this;
}

CachedStatement::~CachedStatement() { give_back(); }

void CachedStatement::give_back() {
  if (!pool_ || stmt_.handle() == nullptr) return;
  sqlite3_stmt* raw = stmt_.handle();
  sqlite3_reset(raw);
  sqlite3_clear_bindings(raw);
  for (int counter : {SQLITE_STMTSTATUS_FULLSCAN_STEP, SQLITE_STMTSTATUS_SORT, SQLITE_STMTSTATUS_AUTOINDEX,
                      SQLITE_STMTSTATUS_VM_STEP, SQLITE_STMTSTATUS_FILTER_MISS, SQLITE_STMTSTATUS_FILTER_HIT}) {
    sqlite3_stmt_status(raw, counter, 1);
  }
  std::vector<Statement> evicted;  // finalised after the pool's mutex is let go
  {
    std::lock_guard lock(pool_->mutex);
    if (!pool_->open) {
      evicted.push_back(std::move(stmt_));
    } else {
      pool_->idle.push_front({key_, std::move(stmt_)});
      while (pool_->idle.size() > StatementCache::kCapacity) {
        evicted.push_back(std::move(pool_->idle.back().stmt));
        pool_->idle.pop_back();
      }
    }
  }
  pool_.reset();
}

StatementCache::StatementCache() : pool_(std::make_shared<CachedStatement::Pool>()) {}

StatementCache::~StatementCache() { close(); }

void StatementCache::close() {
  if (!pool_) return;
  std::list<CachedStatement::Pool::Idle> idle;
  {
    std::lock_guard lock(pool_->mutex);
    pool_->open = false;
    idle.swap(pool_->idle);
  }
}

std::optional<Statement> StatementCache::take_idle(std::size_t key, std::string_view sql) {
  if (!pool_) return std::nullopt;
  std::lock_guard lock(pool_->mutex);
  for (auto it = pool_->idle.begin(); it != pool_->idle.end(); ++it) {
    if (it->key != key || !same_text(it->stmt, sql)) continue;
    Statement stmt = std::move(it->stmt);
    pool_->idle.erase(it);
    return stmt;
  }
  return std::nullopt;
}

void StatementCache::note_prepared() {
  if (pool_) pool_->prepared.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t StatementCache::prepared() const {
  return pool_ ? pool_->prepared.load(std::memory_order_relaxed) : 0;
}

}  // namespace orlith::sqlite
