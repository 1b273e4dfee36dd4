// A connection's copies in memory of the vector tables it searches (contiguous float32
// rows, squared lengths precomputed), the test that a copy still equals its table as
// the reading transaction sees it, and the k-nearest selection that a search over a
// copy and a scan of the table share, so both give the same answer to the bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sqlite/view_memo.h"

struct sqlite3;

namespace orlith::vecfn {

// A scored row. NaN distances are stored as +infinity, so they rank after every real
// distance; ties go to the smaller rowid.
struct Hit {
  double distance;
  std::int64_t id;
  bool operator<(const Hit& other) const {
    return distance != other.distance ? distance < other.distance : id < other.id;
  }
};

// The k smallest hits offered, in a bounded max-heap.
class NearestK {
 public:
  explicit NearestK(std::uint64_t k) : k_(k) {}
  void offer(double distance, std::int64_t id);
  // The rowids kept, nearest first; the selection is spent.
  std::vector<std::int64_t> take_ids();

 private:
  std::uint64_t k_;
  std::vector<Hit> heap_;  // the farthest kept row on top
};

// A copy is kept under the view of the file it was read in (sqlite::view_stamp): while
// no connection committed and this one changed no row, the table holds what it held.

// The vectors of one column of one table: the rows whose value is a blob of exactly
// `dim` components, in rowid order.
struct VectorCopy {
  std::string table;
  std::string column;
  std::size_t dim = 0;
  sqlite::ViewStamp stamp;
  std::vector<std::int64_t> ids;
  std::vector<double> norms;  // each row's squared length, as the kernel sums it
  // The components, row after row, in blocks of kBlockRows rows: a block is scored by
  // one kernel call, and growing the copy never moves what it already holds.
  static constexpr std::size_t kBlockRows = 512;
  std::vector<std::vector<float>> blocks;

  void add(std::int64_t id, const std::uint8_t* vector, double norm);
  // Offers every row's distance to `query` (dim components, squared length
  // `query_norm`), exactly as a scan computes it.
  void search(const std::vector<float>& query, double query_norm, NearestK& nearest) const;
};

// The copies one connection keeps, one per table and column. SQLite calls the vector
// functions of a connection under that connection's mutex, which guards this too.
class ConnectionVectors {
 public:
  // The copy of `table`.`column` with `dim` components read under `stamp`, or null;
  // a copy of that table and column that fails the test is dropped at once.
  const VectorCopy* fresh(const std::string& table, const std::string& column, std::size_t dim,
                          const sqlite::ViewStamp& stamp);
  // Keeps `copy`, replacing any copy of the same table and column.
  void keep(VectorCopy copy);

 private:
  std::vector<VectorCopy> copies_;
};

}  // namespace orlith::vecfn
