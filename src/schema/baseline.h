// Laying the complete version-18 schema on a new file: tables, the trunk's record, the
// log-integrity row, the full-text table, indices and triggers, in that order. The
// migration ladder runs it as its first rung, inside that rung's transaction.
#pragma once

#include <string_view>

#include "sqlite/connection.h"

namespace orlith::schema {

// Executes the statements of ddl.h in laying order on `conn`; `laid_at` (a canonical
// timestamp) becomes the trunk's `created_at`. Requires the caller's transaction;
// stops at the first failing statement and returns its error. Sets no user_version.
sqlite::Result<void> lay_baseline(sqlite::Connection& conn, std::string_view laid_at);

// Executes "INSERT OR IGNORE" of the trunk's record with `laid_at`; an existing 'main'
// row stays as it was.
sqlite::Result<void> seed_root_branch(sqlite::Connection& conn, std::string_view laid_at);

}  // namespace orlith::schema
