// Counts the virtual-machine work a connection does: the tests that guard a cost
// compare such counts, never times.
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "sqlite/connection.h"

namespace orlith::testing {

// Counts the virtual-machine work of every statement run on a connection meanwhile.
class WorkCounter {
 public:
  explicit WorkCounter(sqlite::Connection& conn) : db_(conn.handle()) {
    sqlite3_progress_handler(db_, 1, &WorkCounter::tick, &ticks_);
  }
  ~WorkCounter() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  WorkCounter(const WorkCounter&) = delete;
  WorkCounter& operator=(const WorkCounter&) = delete;
  std::uint64_t ticks() const { return ticks_; }

 private:
  static int tick(void* counter) {
    ++*static_cast<std::uint64_t*>(counter);
    return 0;
  }
  sqlite3* db_;
  std::uint64_t ticks_ = 0;
};

}  // namespace orlith::testing
