// The fork body: one read of what `branches` says about the two names, then the insert.
#include "branch/fork.h"

#include <array>

#include "error/try.h"
#include "sqlite/statement.h"
#include "sqlite/value.h"

namespace orlith::branch {

namespace {

// Scalar subqueries with no FROM, so the statement yields one row even when neither name exists:
// both counts can be 0, and forked_at is NULL for a root parent or a missing one.
constexpr std::string_view kForkFacts =
    "SELECT (SELECT COUNT(*) FROM branches WHERE branch_id = ?1), (SELECT COUNT(*) FROM branches WHERE branch_id = "
    "?2), (SELECT forked_at FROM branches WHERE branch_id = ?2)";
constexpr std::string_view kInsertBranch =
    "INSERT INTO branches (branch_id, parent_id, forked_at, created_at) VALUES (?1, ?2, ?3, ?3)";

}  // namespace

Result<Branch> fork(sqlite::Connection& conn, std::string_view stamp, const std::string& name,
                    const std::string& parent) {
  ORLITH_ASSIGN_OR_RETURN(auto facts, conn.prepare(kForkFacts));
  std::array<sqlite::Value, 2> names{name, parent};
  ORLITH_TRY(facts.bind_all(names));
  ORLITH_ASSIGN_OR_RETURN(auto row, facts.step());
  // No row at all is reported as an unknown parent.
  if (!row) return std::unexpected(DbError::unknown_branch(parent));
  ORLITH_ASSIGN_OR_RETURN(auto name_count, facts.int64(0));
  ORLITH_ASSIGN_OR_RETURN(auto parent_count, facts.int64(1));
  ORLITH_ASSIGN_OR_RETURN(auto parent_forked_at, facts.optional_text(2));
  // The read statement is reset before the insert runs on the same connection.
  facts.reset();

  // The name is tested before the parent, so a taken name under a missing parent reports
  // BranchExists.
  if (name_count > 0) return std::unexpected(DbError::branch_exists(name));
  if (parent_count == 0) return std::unexpected(DbError::unknown_branch(parent));
  // Canonical stamps compare as texts; a fork at the parent's own fork instant is allowed.
  if (parent_forked_at && stamp < std::string_view(*parent_forked_at)) {
    return std::unexpected(DbError::fork_precedes_parent(name, parent, std::string(stamp), *parent_forked_at));
  }

  // The stamp is bound once as ?3 and fills both forked_at and created_at.
  std::array<sqlite::Value, 3> row_values{name, parent, std::string(stamp)};
  ORLITH_TRY(conn.execute(kInsertBranch, row_values));
  return Branch{BranchId(name), BranchId(parent), std::string(stamp), std::string(stamp)};
}

}  // namespace orlith::branch
