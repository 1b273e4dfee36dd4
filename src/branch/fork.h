// Forking a lineage: the write actor's body that registers a new lineage under a parent
// at the turn's stamp, after the checks that keep the lineage tree well formed.
#pragma once

#include <string>
#include <string_view>

#include "branch/branch.h"
#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::branch {

// On the writer connection, with the turn's stamp: registers `name` forked from
// `parent` at `stamp` (also its creation instant). Refusals, tested in this order:
// BranchExists for a registered name, UnknownBranch for an unregistered parent,
// ForkPrecedesParent when the parent was itself forked after `stamp`. Two autocommit
// statements; Engine for a failed query or insert. Names are taken as given.
Result<Branch> fork(sqlite::Connection& conn, std::string_view stamp, const std::string& name,
                    const std::string& parent);

}  // namespace orlith::branch
