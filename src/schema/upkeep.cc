// Upkeep: a catalogue read, and a transaction only when something is missing.
#include "schema/upkeep.h"

#include <string>
#include <string_view>
#include <vector>

#include "error/try.h"
#include "schema/catalogue.h"
#include "schema/ddl.h"
#include "schema/statistics.h"

namespace orlith::schema::upkeep {

namespace {

constexpr std::string_view kIndexExists = "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1";

}  // namespace

Result<Kept> keep_up(sqlite::Connection& conn, std::chrono::milliseconds wait) {
  const std::vector<std::string> names = catalogue::names_after(ddl::READ_INDICES, "create index if not exists ");
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const sqlite::Value name{names[i]};
    ORLITH_ASSIGN_OR_RETURN(auto found, conn.query_value(kIndexExists, std::span(&name, 1)));
    if (!found) missing.push_back(ddl::READ_INDICES[i]);
  }
  ORLITH_ASSIGN_OR_RETURN(auto unfigured, statistics::tables_without_figures(conn));
  ORLITH_ASSIGN_OR_RETURN(auto low, statistics::figures_below_floor(conn));
  // Every check so far only reads, outside any transaction, so a file that lacks nothing returns
  // Done without ever taking the write lock.
  if (missing.empty() && unfigured.empty() && low.empty()) return Kept::Done;
  auto begun = sqlite::ImmediateTransaction::begin_within(conn, wait);
  // Only a busy failure becomes Left; any other error reaches the next line, which returns it.
  if (!begun && begun.error().busy()) return Kept::Left;
  ORLITH_ASSIGN_OR_RETURN(auto tx, std::move(begun));
  for (std::string_view statement : missing) {
    ORLITH_TRY(conn.execute(statement));
  }
  // After the indices: a figure names its index.
  ORLITH_TRY(statistics::install_missing(conn));
  // Runs after install_missing and looks for short figures again under the lock, so rows counted
  // by another process since the read above are raised too.
  ORLITH_TRY(statistics::floor_counted(conn));
  // When this transaction joined the caller's, commit does nothing and the caller's commit keeps
  // the work.
  ORLITH_TRY(tx.commit());
  return Kept::Done;
}

}  // namespace orlith::schema::upkeep
