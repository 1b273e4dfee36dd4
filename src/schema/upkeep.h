// Upkeep at open: what a current file may lack without being out of date (the read
// indices of ddl.h), laid when an open finds it missing, so files laid by an earlier
// build get them and every later open does nothing.
#pragma once

#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::schema::upkeep {

// Requires the writer connection of an open, after the ladder. Reads the catalogue;
// when a read index is missing, lays every missing one in one immediate transaction
// (so another process opening the same file meanwhile finds them laid or lays them
// itself: each statement is "IF NOT EXISTS"). A file that lacks nothing is only read.
// Any failure is `Engine`, the transaction rolled back.
Result<void> keep_up(sqlite::Connection& conn);

}  // namespace orlith::schema::upkeep
