// Our vector functions for stock SQLite: the F32_BLOB(n) column convention,
// libsql_vector_idx, vector_distance_cos and the table function vector_top_k.
#pragma once

struct sqlite3;

namespace orlith::vecfn {

// Registers every vector function on `db`; returns an SQLite result code.
int register_vector_functions(sqlite3* db);

}  // namespace orlith::vecfn
