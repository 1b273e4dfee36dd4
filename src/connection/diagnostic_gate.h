// What SQL of a caller's choosing may do on the diagnostic connection: read, nothing
// else. The read-only open keeps the ledger file as it is, but not what SQLite does
// beside it: VACUUM INTO writes a copy wherever it is told, ATTACH opens other files,
// and some pragmas change the connection or the whole process (a heap limit).
#pragma once

#include <cstdint>
#include <optional>

#include "sqlite/connection.h"

namespace orlith::connection {

// Installs the gate on `conn`, for every statement prepared on it from now on (a
// caller's statement is prepared with prepare_first_reading, which refuses one that
// writes). Allowed: reads, functions, recursive CTEs, transactions and savepoints,
// pragmas that only report, and the two settings the engine itself applies on every
// request, at exactly its values ("busy_timeout" and, when `cache_size` is given,
// "cache_size"). Any other action fails the prepare with SQLite's "not authorized".
void gate_reading_only(sqlite::Connection& conn, std::optional<std::int64_t> cache_size);

}  // namespace orlith::connection
