// A number for the state of a ledger file that every connection of one handle can
// compare. SQLite's data version is a connection's own counter, so readings of two
// connections mean nothing to each other, and this build has no snapshot interface. The
// watch is one connection that never writes and only reads "PRAGMA data_version": its
// counter moves with every commit to the file, by any connection or process, so its
// readings number the committed states in the order it saw them.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "sqlite/connection.h"
#include "sqlite/read_snapshot.h"

namespace orlith::sqlite {

// The watch's reading: equal numbers from one watch name one committed state.
using FileState = std::uint64_t;

class StateWatch {
 public:
  // Takes `conn`, a connection on the ledger file; it is only ever read.
  static Result<StateWatch> over(Connection conn);

  // Moved only before it is shared.
  StateWatch(StateWatch&& other) noexcept;
  StateWatch& operator=(StateWatch&&) = delete;
  StateWatch(const StateWatch&) = delete;
  StateWatch& operator=(const StateWatch&) = delete;

  // The state committed last, as of now. Safe from any thread.
  Result<FileState> reading();

  // Begins a read snapshot on `conn` between two readings. When they agree, no commit
  // came between them, so the snapshot reads exactly the state both name, which comes
  // back with it; when they differ the state is unnamed (nullopt), as it is when `conn`
  // was inside a transaction already.
  struct Named {
    ReadSnapshot snapshot;
    std::optional<FileState> state;
  };
  Result<Named> begin_named(Connection& conn);

 private:
  StateWatch(Connection conn, Statement version) : conn_(std::move(conn)), version_(std::move(version)) {}

  std::mutex mutex_;
  Connection conn_;     // guarded by mutex_
  Statement version_;   // "PRAGMA data_version" on conn_; guarded by mutex_
};

}  // namespace orlith::sqlite
