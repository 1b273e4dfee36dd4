// Reading the watch, and naming the state a read snapshot begins on.
#include "sqlite/state_watch.h"

#include <utility>

#include "error/try.h"

namespace orlith::sqlite {

namespace {

// Each step begins a read transaction on the watch, which is where SQLite notices a
// commit made since the one before and moves the counter.
constexpr std::string_view kDataVersion = "PRAGMA data_version";

Result<FileState> version_of(Statement& stmt) {
  ORLITH_ASSIGN_OR_RETURN(auto row, stmt.step());
  if (!row) return std::unexpected(Error::misuse("PRAGMA data_version returned no row"));
  ORLITH_ASSIGN_OR_RETURN(auto version, stmt.int64(0));
  return static_cast<FileState>(version);
}

}  // namespace

Result<StateWatch> StateWatch::over(Connection conn) {
  ORLITH_ASSIGN_OR_RETURN(auto version, conn.prepare(kDataVersion));
  return StateWatch(std::move(conn), std::move(version));
}

StateWatch::StateWatch(StateWatch&& other) noexcept
    : conn_(std::move(other.conn_)), version_(std::move(other.version_)) {}

Result<FileState> StateWatch::reading() {
  std::lock_guard lock(mutex_);
  auto value = version_of(version_);
  // Reset at once: a read transaction left open on the watch would stop its counter.
  version_.reset();
  return value;
}

Result<StateWatch::Named> StateWatch::begin_named(Connection& conn) {
  const bool own = !conn.in_transaction();
  ORLITH_ASSIGN_OR_RETURN(auto before, reading());
  ORLITH_ASSIGN_OR_RETURN(auto snapshot, ReadSnapshot::begin(conn));
  ORLITH_ASSIGN_OR_RETURN(auto after, reading());
  Named named{std::move(snapshot), std::nullopt};
  if (own && before == after) named.state = before;
  return named;
}

}  // namespace orlith::sqlite
