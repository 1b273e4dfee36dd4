// A prepared statement: binds, steps and strict typed column reads.
// Reads never convert between storage classes: asking for an integer from a text
// column is an error, because a silent conversion would hide a corrupt row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sqlite/error.h"
#include "sqlite/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orlith::sqlite {

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const;

  // Binds ?N (1-based). An index past the statement's parameter count is ignored,
  // so one list of values can serve statement shapes that use fewer of them.
  Result<void> bind(int index, const Value& value);
  // Binds a named parameter (":cutoff"); a name the statement lacks is ignored.
  Result<void> bind(std::string_view name, const Value& value);
  // Binds values[i] to ?(i+1); values past the parameter count are ignored.
  Result<void> bind_all(std::span<const Value> values);
  // Binds text to ?N as bind does, but SQLite reads it where it lies instead of copying
  // it: `text` must stay alive and unchanged until the statement is reset and the place
  // rebound or cleared.
  Result<void> bind_borrowed(int index, std::string_view text);

  // Advances to the next row: true when a row is ready, false when done.
  Result<bool> step();
  // Steps until done; rows the statement yields (a PRAGMA's answer) are discarded.
  Result<void> run();
  // Resets for re-execution and clears the bindings.
  void reset();

  int column_count() const;
  std::string column_name(int i) const;
  ColumnType column_type(int i) const;
  bool is_null(int i) const;

  Result<std::int64_t> int64(int i) const;
  Result<double> real(int i) const;
  Result<std::string> text(int i) const;
  // The text's bytes without a copy; valid until the next step or reset.
  Result<std::string_view> text_view(int i) const;
  Result<Blob> blob(int i) const;
  // The blob's bytes without a copy; valid until the next step or reset.
  Result<std::span<const std::uint8_t>> blob_view(int i) const;
  // Null reads as nullopt; any other type but the asked one is an error.
  Result<std::optional<std::int64_t>> optional_int64(int i) const;
  Result<std::optional<double>> optional_real(int i) const;
  Result<std::optional<std::string>> optional_text(int i) const;
  // Whatever the column holds, as its own storage class.
  Value value(int i) const;

  sqlite3_stmt* handle() const { return stmt_; }
  std::string sql() const;

 private:
  Error type_error(int i, ColumnType wanted) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// The error of a read that found column `i` (`name`) holding another storage class
// than the one asked for; every typed read of a Statement fails with it.
Error mismatch(int i, std::string_view name, ColumnType held, ColumnType wanted);

}  // namespace orlith::sqlite
