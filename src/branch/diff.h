// Lineage diff: the edge intervals one lineage believes that another lacks or holds
// with another end or weight, each side resolved the way that lineage reads.
#pragma once

#include <vector>

#include "branch/branch.h"
#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::branch {

// One-way: what `a` holds that `b` lacks or holds differently, ordered by source,
// target, edge type and valid_from; properties and recording times are not compared.
// UnknownBranch for an unregistered name (`a` checked first) before the links are
// read; Engine on a statement or column failure. Empty on a ledger of one lineage.
Result<std::vector<Divergence>> diff(sqlite::Connection& conn, const BranchId& a, const BranchId& b);

}  // namespace orlith::branch
