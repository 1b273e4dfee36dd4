// The audit of `links_current` against the latest-belief projection of `links`: the
// number of rows in which the materialized table and the projection disagree.
#pragma once

#include <cstdint>

#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::integrity::audit {

// Reads only. Returns 0 when `links_current` equals the projection (compared on all
// nine columns as sets); fails with CurrentDrift{n} when n rows disagree (a deleted
// row counts 1, an altered one 2: missing on one side and extra on the other), and
// with Engine when the statement fails or its count cannot be read.
Result<std::uint64_t> audit_current(sqlite::Connection& conn);

}  // namespace orlith::integrity::audit
