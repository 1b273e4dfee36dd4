// Our vector functions for stock SQLite: the F32_BLOB(n) column convention,
// libsql_vector_idx, vector_distance_cos and the table function vector_top_k.
#pragma once

struct sqlite3;

namespace orlith::vecfn {

class ConnectionVectors;

// Registers every vector function on `db`; returns an SQLite result code, and in
// `copies` (when given) what the connection's searches keep, alive until it closes.
//   libsql_vector_idx(column)     index marker; NULL for every row, so entries stay tiny
//   vector_distance_cos(a, b)     1 - cosine similarity in [0, 2]; NULL for a NULL
//                                 argument or a NaN result, 1.0 when either vector is
//                                 all zeros; an error for non-blobs or unequal lengths
//   vector_top_k(index, query, k) column `id`: rowids of the min(k, rows) nearest rows
//                                 of the index's table, nearest first, ties by rowid;
//                                 an exact pass over every row on the calling
//                                 connection, skipping rows whose vector is NULL or
//                                 of another length. A copy of the vectors in memory
//                                 (the connection's own, or one the readers of a
//                                 handle share) is passed over instead of the table
//                                 while no write can have changed the table (see
//                                 vector_copy.h): the answer is the same.
int register_vector_functions(sqlite3* db, ConnectionVectors** copies = nullptr);

}  // namespace orlith::vecfn
