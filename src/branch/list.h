// The lineage listing: every record of `branches`, roots first, then by creation
// instant and name, as the handle's `branches` read returns them.
#pragma once

#include <string_view>
#include <vector>

#include "branch/branch.h"
#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::branch {

inline constexpr std::string_view kListBranches =
    "SELECT branch_id, parent_id, forked_at, created_at FROM branches ORDER BY (parent_id IS NOT NULL), created_at, "
    "branch_id";

// Every lineage record on `conn`, texts taken as stored. Any failure is Engine.
Result<std::vector<Branch>> list(sqlite::Connection& conn);

}  // namespace orlith::branch
