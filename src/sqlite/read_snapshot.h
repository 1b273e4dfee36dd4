// A read that spans several statements and must see one state of the database: a
// deferred transaction held open across them, so a commit landing in between is seen
// by none of them rather than by the later ones only.
#pragma once

#include "sqlite/connection.h"

namespace orlith::sqlite {

// "BEGIN" on a connection in autocommit mode, ended when the value goes; on a
// connection already inside a transaction it does nothing, the caller's transaction
// being the snapshot. Only for reads: ending it never commits a write of its own.
class ReadSnapshot {
 public:
  static Result<ReadSnapshot> begin(Connection& conn);
  ReadSnapshot(ReadSnapshot&& other) noexcept;
  ReadSnapshot& operator=(ReadSnapshot&&) = delete;
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot();

 private:
  explicit ReadSnapshot(Connection* conn) : conn_(conn) {}
  Connection* conn_;  // null when the snapshot is the caller's transaction
};

}  // namespace orlith::sqlite
