// A read that spans several statements and must see one state of the database. The
// reader connection is shared by threads, so no BEGIN can be issued on it; instead a
// statement is held open mid-row: while any statement is active, an autocommit
// connection keeps its read transaction, and every statement run meanwhile reads the
// same snapshot.
#pragma once

#include <optional>

#include "sqlite/connection.h"

namespace orlith::sqlite {

class ReadSnapshot {
 public:
  // On a connection already inside a transaction, that transaction is the snapshot
  // and nothing is held.
  static Result<ReadSnapshot> begin(Connection& conn);

 private:
  ReadSnapshot() = default;
  // Stepped to its one row and never finished; given back (and so reset) with the value.
  std::optional<CachedStatement> pin_;
};

}  // namespace orlith::sqlite
