// Leasing readers: taking an idle one or opening one, beginning the lease's named read
// transaction, and taking the reader back.
#include "connection/reader_pool.h"

#include <utility>

#include "error/try.h"

namespace orlith::connection {

Result<std::shared_ptr<ReaderPool>> ReaderPool::open(Connect connect) {
  ORLITH_ASSIGN_OR_RETURN(auto watched, connect());
  ORLITH_ASSIGN_OR_RETURN(auto watch, sqlite::StateWatch::over(std::move(watched)));
  std::shared_ptr<ReaderPool> pool(new ReaderPool(std::move(connect), std::move(watch)));
  ORLITH_ASSIGN_OR_RETURN(auto first, pool->open_reader());
  pool->idle_.push_back(std::move(first));
  return pool;
}

Result<std::unique_ptr<sqlite::Connection>> ReaderPool::open_reader() {
  ORLITH_ASSIGN_OR_RETURN(auto conn, connect_());
  conn.vectors().share(vectors_);
  opened_.fetch_add(1);
  return std::make_unique<sqlite::Connection>(std::move(conn));
}

Result<ReaderPool::Lease> ReaderPool::lease() {
  std::unique_ptr<sqlite::Connection> conn;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  // Opened outside the mutex: another lease need not wait for it.
  if (!conn) {
    ORLITH_ASSIGN_OR_RETURN(conn, open_reader());
  }
  // A reader that fails to begin is closed with its lease: whatever failed stays with it.
  ORLITH_ASSIGN_OR_RETURN(auto named, watch_.begin_named(*conn));
  conn->vectors().name_state(named.state, conn->view());
  return Lease(shared_from_this(), std::move(conn), std::move(named.snapshot), named.state);
}

ReaderPool::Lease::~Lease() {
  if (!conn_) return;  // moved from
  conn_->vectors().name_state(std::nullopt, std::nullopt);
  const bool ended = snapshot_->end().has_value();
  snapshot_.reset();
  const bool clean = ended && !conn_->in_transaction();
  pool_->give_back(std::move(conn_), clean);
}

void ReaderPool::give_back(std::unique_ptr<sqlite::Connection> conn, bool clean) {
  {
    std::lock_guard lock(mutex_);
    if (clean && idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  // Closed here, outside the mutex, as conn goes.
}

std::size_t ReaderPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace orlith::connection
