// The lineage listing read from `branches`.
#include "branch/list.h"

#include "error/try.h"

namespace orlith::branch {

// Column reads are checked by hand and any failure becomes DbError::engine; branch_id and
// created_at are read as text, while parent_id and forked_at may be NULL.
Result<std::vector<Branch>> list(sqlite::Connection& conn) {
  ORLITH_ASSIGN_OR_RETURN(auto stmt, conn.prepare(kListBranches));
  std::vector<Branch> out;
  for (;;) {
    ORLITH_ASSIGN_OR_RETURN(auto row, stmt.step());
    if (!row) break;
    auto id = stmt.text(0);
    if (!id) return std::unexpected(DbError::engine(id.error()));
    auto parent = stmt.optional_text(1);
    if (!parent) return std::unexpected(DbError::engine(parent.error()));
    auto forked_at = stmt.optional_text(2);
    if (!forked_at) return std::unexpected(DbError::engine(forked_at.error()));
    auto created_at = stmt.text(3);
    if (!created_at) return std::unexpected(DbError::engine(created_at.error()));
    Branch b;
    b.id = BranchId(std::move(*id));
    // A NULL parent leaves `parent` empty; forked_at is copied as read, so a root's stays empty
    // too.
    if (*parent) b.parent = BranchId(std::move(**parent));
    b.forked_at = std::move(*forked_at);
    b.created_at = std::move(*created_at);
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace orlith::branch
