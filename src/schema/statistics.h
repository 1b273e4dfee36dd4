// The query planner's statistics for the ledger's own indices, written by hand into
// sqlite_stat1 for a table that has none, so that every statement is planned on a file
// that was never analysed as it is after analyze().
//
// Without statistics SQLite guesses that an equality on the first column of any index
// matches ten rows, and that every further column narrows the match only a little; it
// then prefers an index that covers the statement to a narrower one that does not. The
// single-open trigger and the overlap look-up name a whole edge key, yet were planned on
// idx_lc_lineage_walk by `source_id` alone, reading every link of the source node on
// every write: a hub's edges cost time quadratic in its out-degree. The figures below
// say what is true of every ledger: a node has many links, an edge key has one row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::schema::statistics {

// One row of sqlite_stat1: the table, the index, and the index's figures (the rows it
// holds, then the rows that match an equality on each leading run of its columns).
struct Figure {
  std::string_view table;
  std::string_view index;
  std::string_view stat;
};

// Every index of the tables the write path and the walks read, primary keys included.
// A table gets all of its figures or none: the PRAGMA optimize of close() analyses a
// table one of whose indices has no statistics (or that has grown 25-fold past its
// figures, which at a million rows is far off), so they stay until analyze().
extern const std::vector<Figure> FIGURES;

// The tables of FIGURES that sqlite_stat1 holds no row for (every one of them when the
// file has no sqlite_stat1), in FIGURES order. Reads only; Engine when the read fails.
Result<std::vector<std::string_view>> tables_without_figures(sqlite::Connection& conn);

// Requires the caller's write transaction. Writes the figures of every table that has
// none (found again here, under the write lock, so two processes never both write
// them), and when it wrote any, makes every connection to the file plan with them: this
// one at once, every other one, in this process or another, from its next statement.
// Real figures (from analyze()) are left as they are and replace these when analyze()
// runs. Returns the tables it wrote figures for. Engine on any failure; the caller rolls
// back.
Result<std::vector<std::string_view>> install_missing(sqlite::Connection& conn);

// A counted figure that falls short of the written one: the index's row, and its stat
// with every figure after the first (the rows of the index, which stay as counted)
// raised to at least the written one at the same place, or to the first if that is less.
struct Raise {
  const Figure* figure;
  std::string stat;
};

// Counted on a small ledger, where every node has a link or two, figures say a node's
// links are as few as an edge key's rows, and the planner then reads a node's every link
// on each write to it, however many it gains before the next count. The rows of FIGURES'
// indices whose counted figures fall short of the written ones, in FIGURES order. Reads
// only; Engine when the read fails.
Result<std::vector<Raise>> figures_below_floor(sqlite::Connection& conn);

// Requires the caller's write transaction: run by the upkeep, after every analysis and
// at open (for a file counted by an earlier build). Raises what figures_below_floor
// finds, and when it raised any, this connection plans with the result at once; other
// connections take it up when they next read the schema, as they take up counted
// figures (the schema is left as it was, so a running chunked rebuild goes on). Engine
// on any failure; the caller rolls back.
Result<void> floor_counted(sqlite::Connection& conn);

}  // namespace orlith::schema::statistics
