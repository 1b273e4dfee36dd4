// The handle's query-only readers. Each read leases one for its whole duration, inside
// a read transaction begun for it, so that every statement of the read sees one state
// of the file and no read's snapshot is seen by another; the reader goes back when the
// read ends. A lease never waits for another read: with none idle a new reader is
// opened, and at most kMaxIdle are kept idle, the rest closed as they come back. The
// readers keep their own statement caches and lineage memos, and share one set of
// vector copies, used under the state of the file the handle's watch names.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "error/db_error.h"
#include "sqlite/connection.h"
#include "sqlite/read_snapshot.h"
#include "sqlite/state_watch.h"
#include "vecfn/vector_copy.h"

namespace orlith::connection {

class ReaderPool : public std::enable_shared_from_this<ReaderPool> {
 public:
  // Readers kept idle at most: about as many reads as the cores run at once.
  static constexpr std::size_t kMaxIdle = 8;

  // Opens a connection on the ledger file, set up as a reader; the pool calls it for its
  // watch and for every reader it opens.
  using Connect = std::function<Result<sqlite::Connection>()>;

  // The watch and a first reader, opened at once, so that a file that cannot be read
  // fails here.
  static Result<std::shared_ptr<ReaderPool>> open(Connect connect);

  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // A reader for one read, in a read transaction begun at the lease. It keeps the pool
  // alive: a lease that outlives its handle closes its reader when it ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // Ends the read transaction and gives the reader back.
    ~Lease();

    sqlite::Connection& operator*() const { return *conn_; }
    sqlite::Connection* operator->() const { return conn_.get(); }
    // The state the lease reads as the watch names it; nullopt when a commit came in
    // while the lease began (its searches then scan rather than use a shared copy).
    std::optional<sqlite::FileState> state() const { return state_; }

   private:
    friend class ReaderPool;
    Lease(std::shared_ptr<ReaderPool> pool, std::unique_ptr<sqlite::Connection> conn, sqlite::ReadSnapshot snapshot,
          std::optional<sqlite::FileState> state)
        : pool_(std::move(pool)), conn_(std::move(conn)), snapshot_(std::move(snapshot)), state_(state) {}

    std::shared_ptr<ReaderPool> pool_;
    std::unique_ptr<sqlite::Connection> conn_;  // on the heap: the snapshot points at it
    std::optional<sqlite::ReadSnapshot> snapshot_;
    std::optional<sqlite::FileState> state_;
  };

  // An idle reader, or a new one when none is idle.
  Result<Lease> lease();

  // For tests that count: readers opened since the pool opened, readers idle now, and
  // the shared vector copies.
  std::uint64_t opened() const { return opened_.load(); }
  std::size_t idle() const;
  const vecfn::SharedVectors& vectors() const { return *vectors_; }

 private:
  ReaderPool(Connect connect, sqlite::StateWatch watch)
      : connect_(std::move(connect)), watch_(std::move(watch)) {}

  Result<std::unique_ptr<sqlite::Connection>> open_reader();
  // Keeps `conn` idle when it ended its read cleanly and there is room; closes it
  // otherwise.
  void give_back(std::unique_ptr<sqlite::Connection> conn, bool clean);

  const Connect connect_;
  sqlite::StateWatch watch_;  // serialises its own readings
  const std::shared_ptr<vecfn::SharedVectors> vectors_ = std::make_shared<vecfn::SharedVectors>();
  std::atomic<std::uint64_t> opened_{0};
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<sqlite::Connection>> idle_;  // the most recently used last; guarded by mutex_
};

}  // namespace orlith::connection
