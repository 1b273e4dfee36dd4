// The error value of the SQLite layer: what the engine said at the moment a call failed.
// It is captured before anything else runs on the connection, so a later statement
// (a look-up made while classifying the failure, say) cannot overwrite it.
#pragma once

#include <expected>
#include <string>

struct sqlite3;
struct sqlite3_mutex;

namespace orlith::sqlite {

struct Error {
  int code = 0;           // primary result code (SQLITE_CONSTRAINT, ...)
  int extended_code = 0;  // extended result code (1811 for a trigger's RAISE, 787 for a foreign key)
  std::string message;

  // Captures code, extended code and message of the last failure on `db`.
  static Error capture(sqlite3* db);
  // An error raised by this layer itself rather than by the engine.
  static Error misuse(std::string message);
  // SQLite's own error for a statement that Connection::interrupt stopped, for one that
  // is stopped before it could start.
  static Error interrupted();

  // "<message> (code <extended>)"
  std::string describe() const;
  // Another connection held a lock this call needed for longer than it waited.
  bool busy() const;
};

// Holds a connection's own mutex for its lifetime. The error state a capture reads is
// the connection's, shared by every thread that uses it: a call and the capture of its
// failure must sit under one hold, or a statement another thread runs in between
// replaces the text ("another row available", "not an error"). This SQLite build is
// serialized, so every call takes the same (recursive) mutex anyway; holding it across
// the pair costs nothing.
class ConnectionMutex {
 public:
  explicit ConnectionMutex(sqlite3* db);
  ~ConnectionMutex();
  ConnectionMutex(const ConnectionMutex&) = delete;
  ConnectionMutex& operator=(const ConnectionMutex&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace orlith::sqlite
