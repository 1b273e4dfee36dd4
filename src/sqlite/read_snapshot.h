// A read that spans several statements and must see one state of the database: a read
// transaction begun on a connection the read has to itself (a leased reader), opened on
// the file at once, and ended when the snapshot goes.
#pragma once

#include "sqlite/connection.h"

namespace orlith::sqlite {

class ReadSnapshot {
 public:
  // Begins a read transaction on `conn` and reads the file, so that the state is fixed
  // from here on and every statement run on `conn` until the snapshot ends reads it.
  // On a connection already inside a transaction, that transaction is the snapshot and
  // nothing is begun. `conn` must not be used by another thread meanwhile: its
  // statements would read the snapshot too.
  static Result<ReadSnapshot> begin(Connection& conn);

  ReadSnapshot(ReadSnapshot&& other) noexcept;
  ReadSnapshot& operator=(ReadSnapshot&&) = delete;
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  // Ends what begin began; a failure to end it rolls it back.
  ~ReadSnapshot();

  // Ends the transaction begin began (nothing when it began none); afterwards the
  // connection reads whatever is committed when its next statement runs.
  Result<void> end();

 private:
  explicit ReadSnapshot(Connection* began) : began_(began) {}
  Connection* began_ = nullptr;  // the connection of a transaction begun here
};

}  // namespace orlith::sqlite
