// Capturing SQLite's error state into a value.
#include "sqlite/error.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace orlith::sqlite {

Error Error::capture(sqlite3* db) {
  if (db == nullptr) return Error{SQLITE_NOMEM, SQLITE_NOMEM, "out of memory"};
  int extended = sqlite3_extended_errcode(db);
  return Error{extended & 0xff, extended, sqlite3_errmsg(db)};
}

Error Error::misuse(std::string message) {
  return Error{SQLITE_MISUSE, SQLITE_MISUSE, std::move(message)};
}

ConnectionMutex::ConnectionMutex(sqlite3* db) : mutex_(db ? sqlite3_db_mutex(db) : nullptr) {
  // A null mutex (no connection, or a build without one) makes enter and leave no-ops.
  sqlite3_mutex_enter(mutex_);
}

ConnectionMutex::~ConnectionMutex() { sqlite3_mutex_leave(mutex_); }

Error Error::interrupted() { return Error{SQLITE_INTERRUPT, SQLITE_INTERRUPT, sqlite3_errstr(SQLITE_INTERRUPT)}; }

bool Error::busy() const { return code == SQLITE_BUSY; }

std::string Error::describe() const {
  return fmt::format("{} (code {})", message, extended_code);
}

}  // namespace orlith::sqlite
