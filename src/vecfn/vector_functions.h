// Our vector functions for stock SQLite: the F32_BLOB(n) column convention,
// libsql_vector_idx, vector_distance_cos and the table function vector_top_k.
#pragma once

struct sqlite3;

namespace orlith::vecfn {

// Registers every vector function on `db`; returns an SQLite result code.
//   libsql_vector_idx(column)     index marker; NULL for every row, so entries stay tiny
//   vector_distance_cos(a, b)     1 - cosine similarity in [0, 2]; NULL for a NULL
//                                 argument or a NaN result, 1.0 when either vector is
//                                 all zeros; an error for non-blobs or unequal lengths
//   vector_top_k(index, query, k) column `id`: rowids of the min(k, rows) nearest rows
//                                 of the index's table, nearest first, ties by rowid;
//                                 an exact pass over every row on the calling
//                                 connection, skipping rows whose vector is NULL or
//                                 of another length. The connection keeps a copy of
//                                 the vectors in memory and passes over it instead of
//                                 the table while no write can have changed the table
//                                 (see vector_copy.h): the answer is the same.
int register_vector_functions(sqlite3* db);

}  // namespace orlith::vecfn
