// Prepared statements over sqlite3_stmt.
#include "sqlite/statement.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <utility>

#include "error/try.h"

namespace orlith::sqlite {

// Both pointers move over and the source's are nulled, so the moved-from statement's destructor
// finalizes a null statement, which SQLite treats as a no-op.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held now is finalized before the other's is taken. The self-move check keeps a
    // statement from finalizing the very pointer it is about to keep.
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Result<void> Statement::bind(int index, const Value& value) {
  if (index < 1) return std::unexpected(Error::misuse(fmt::format("parameter index {} out of range", index)));
  // The range checks run before the mutex is taken, so an ignored index never touches the
  // connection.
  if (index > parameter_count()) return {};
  // Binding and capturing a failed bind sit under one hold, so another thread's call cannot
  // replace the error text in between.
  ConnectionMutex hold(db_);
  int rc = std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          return sqlite3_bind_null(stmt_, index);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return sqlite3_bind_int64(stmt_, index, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt_, index, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // SQLITE_TRANSIENT makes SQLite copy the bytes, so `value` may be destroyed as soon as
          // this returns.
          return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          // A zero-length blob must still bind as a blob, not as null.
          static const std::uint8_t empty = 0;
          return sqlite3_bind_blob64(stmt_, index, v.empty() ? &empty : v.data(), v.size(), SQLITE_TRANSIENT);
        }
      },
      value);
  if (rc != SQLITE_OK) return std::unexpected(Error::capture(db_));
  return {};
}

Result<void> Statement::bind(std::string_view name, const Value& value) {
  // sqlite3_bind_parameter_index needs a NUL-terminated name, which a string_view does not
  // promise. The name includes its prefix, as in ":cutoff".
  std::string key(name);
  int index = sqlite3_bind_parameter_index(stmt_, key.c_str());
  // SQLite answers 0 for a name the statement lacks.
  if (index == 0) return {};
  return bind(index, value);
}

Result<void> Statement::bind_all(std::span<const Value> values) {
  int count = parameter_count();
  // The loop stops at the shorter of the two lists. With three values and two parameters, only ?1
  // and ?2 are bound. A failed bind returns at once and leaves the earlier places bound.
  for (int i = 0; i < static_cast<int>(values.size()) && i < count; ++i) {
    ORLITH_TRY(bind(i + 1, values[i]));
  }
  return {};
}

Result<void> Statement::bind_borrowed(int index, std::string_view text) {
  if (index < 1) return std::unexpected(Error::misuse(fmt::format("parameter index {} out of range", index)));
  if (index > parameter_count()) return {};
  // SQLite binds a null pointer as NULL, not as empty text.
  if (text.data() == nullptr) text = "";
  ConnectionMutex hold(db_);
  // SQLITE_STATIC tells SQLite not to copy, which is where the lifetime rule on `text` comes from.
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) {
    return std::unexpected(Error::capture(db_));
  }
  return {};
}

Result<bool> Statement::step() {
  ConnectionMutex hold(db_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Capture before the reset below, which would leave the same code but is the
  // last call allowed to touch the connection's error state here.
  Error error = Error::capture(db_);
  // Resetting after a failure lets the statement be stepped again from the start. Its bindings are
  // kept.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

Result<void> Statement::run() {
  while (true) {
    ORLITH_ASSIGN_OR_RETURN(auto r, step());
    if (!r) return {};
  }
}

// The statement stays prepared. sqlite3_clear_bindings sets every parameter back to NULL.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int i) const {
  const char* name = sqlite3_column_name(stmt_, i);
  return name ? name : "";
}

ColumnType Statement::column_type(int i) const {
  // SQLite's type code is cast straight to ColumnType, with no translation table.
  return static_cast<ColumnType>(sqlite3_column_type(stmt_, i));
}

bool Statement::is_null(int i) const { return column_type(i) == ColumnType::Null; }

// Both codes are SQLITE_MISMATCH. The message has the form "column <i> (<name>) holds <held>,
// expected <wanted>".
Error mismatch(int i, std::string_view name, ColumnType held, ColumnType wanted) {
  return Error{SQLITE_MISMATCH, SQLITE_MISMATCH,
               fmt::format("column {} ({}) holds {}, expected {}", i, name, column_type_name(held),
                           column_type_name(wanted))};
}

Error Statement::type_error(int i, ColumnType wanted) const {
  return mismatch(i, column_name(i), column_type(i), wanted);
}

Result<std::int64_t> Statement::int64(int i) const {
  // The storage class is checked before reading, so SQLite's own conversions never run. A real or
  // text value fails here instead of being converted.
  if (column_type(i) != ColumnType::Integer) return std::unexpected(type_error(i, ColumnType::Integer));
  return sqlite3_column_int64(stmt_, i);
}

Result<double> Statement::real(int i) const {
  if (column_type(i) != ColumnType::Real) return std::unexpected(type_error(i, ColumnType::Real));
  return sqlite3_column_double(stmt_, i);
}

Result<std::string> Statement::text(int i) const {
  ORLITH_ASSIGN_OR_RETURN(auto view, text_view(i));
  return std::string(view);
}

Result<std::string_view> Statement::text_view(int i) const {
  if (column_type(i) != ColumnType::Text) return std::unexpected(type_error(i, ColumnType::Text));
  // The text is fetched before its byte count, so the count describes the text form just produced.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

Result<std::span<const std::uint8_t>> Statement::blob_view(int i) const {
  if (column_type(i) != ColumnType::Blob) return std::unexpected(type_error(i, ColumnType::Blob));
  // SQLite returns a null pointer for a zero-length blob. A span of (null, 0) is simply empty.
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
  return std::span<const std::uint8_t>(p, n);
}

Result<Blob> Statement::blob(int i) const {
  ORLITH_ASSIGN_OR_RETURN(auto view, blob_view(i));
  return Blob(view.begin(), view.end());
}

Result<std::optional<std::int64_t>> Statement::optional_int64(int i) const {
  // NULL is tested first, so it becomes nullopt. Any other mismatched type still fails in the
  // typed read.
  if (is_null(i)) return std::optional<std::int64_t>{};
  ORLITH_ASSIGN_OR_RETURN(auto v, int64(i));
  return std::optional(v);
}

Result<std::optional<double>> Statement::optional_real(int i) const {
  if (is_null(i)) return std::optional<double>{};
  ORLITH_ASSIGN_OR_RETURN(auto v, real(i));
  return std::optional(v);
}

Result<std::optional<std::string>> Statement::optional_text(int i) const {
  if (is_null(i)) return std::optional<std::string>{};
  ORLITH_ASSIGN_OR_RETURN(auto v, text(i));
  return std::optional(std::move(v));
}

Value Statement::value(int i) const {
  switch (column_type(i)) {
    case ColumnType::Integer: return sqlite3_column_int64(stmt_, i);
    case ColumnType::Real: return sqlite3_column_double(stmt_, i);
    // These dereferences rely on the case just matched: text and blob fail only on a type
    // mismatch, and the column type was just checked to be Text or Blob.
    case ColumnType::Text: return *text(i);
    case ColumnType::Blob: return *blob(i);
    case ColumnType::Null: break;
  }
  return Null{};
}

std::string Statement::sql() const {
  const char* s = sqlite3_sql(stmt_);
  // A null SQL pointer becomes an empty string.
  return s ? s : "";
}

}  // namespace orlith::sqlite
