// Copies in memory of the vector tables searched (contiguous float32 rows, squared
// lengths precomputed): those a connection keeps for itself, and those the readers of
// one handle share; the test that a copy still equals its table as the reading
// transaction sees it; and the k-nearest selection that a search over a copy and a scan
// of the table share, so both give the same answer to the bit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sqlite/state_watch.h"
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

// The vectors of one column of one table: the rows whose value is a blob of exactly
// `dim` components, in rowid order.
struct VectorCopy {
  std::string table;
  std::string column;
  std::size_t dim = 0;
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

// Reads the copy of a table as the running transaction sees it; a message on failure.
using ReadCopy = std::function<std::expected<VectorCopy, std::string>()>;

// The copies every reader of one handle shares, one per table and column, each kept
// under the state of the file it was read in as the handle's watch numbers it
// (sqlite/state_watch.h): a read uses one only when it reads that same state, on
// whichever connection it runs. So the copies do not multiply with the readers.
class SharedVectors {
 public:
  // The copy of `table`.`column` with `dim` components in `state`: the one kept, the one
  // another read is reading for that state (waited for: it is further on than a scan of
  // this read's own would be), or one `read` makes now, kept for the reads after it.
  // Null when a copy of a newer state is kept or being read: this read's state is past,
  // and it scans instead of replacing a newer copy. A failed read keeps nothing.
  std::expected<std::shared_ptr<const VectorCopy>, std::string> find_or_read(const std::string& table,
                                                                           const std::string& column,
                                                                           std::size_t dim, sqlite::FileState state,
                                                                           const ReadCopy& read);
  // Copies read since the handle opened, for tests that count them.
  std::uint64_t reads() const;

 private:
  struct Entry {
    std::string table;
    std::string column;
    std::size_t dim = 0;
    sqlite::FileState state = 0;
    std::shared_ptr<const VectorCopy> copy;  // null while being read, or after a failed read
    bool reading = false;
  };
  Entry& entry_for(const std::string& table, const std::string& column);

  mutable std::mutex mutex_;
  std::condition_variable read_done_;
  std::list<Entry> entries_;  // one per table and column; guarded by mutex_
  std::uint64_t reads_ = 0;   // guarded by mutex_
};

// What one connection's searches keep. On its own (the writer's, a test's), a
// connection keeps its own copies under the view of the file they were read in
// (sqlite::view_stamp): while no connection committed and this one changed no row, the
// table holds what it held. A reader of a handle shares the handle's copies instead,
// under the state its lease named. SQLite calls the vector functions of a connection
// under that connection's mutex, which guards this too; the lease that names a state
// runs on the thread that then searches.
class ConnectionVectors {
 public:
  // The kept copy of `table`.`column` with `dim` components read under `view`, or null;
  // a copy of that table and column that fails the test is dropped at once.
  std::shared_ptr<const VectorCopy> fresh(const std::string& table, const std::string& column, std::size_t dim,
                                          const sqlite::ViewStamp& view);
  // Keeps `copy`, read under `view`, replacing any copy of the same table and column.
  std::shared_ptr<const VectorCopy> keep(VectorCopy copy, const sqlite::ViewStamp& view);

  // From now on the connection keeps no copies of its own and searches through `shared`.
  void share(std::shared_ptr<SharedVectors> shared);
  SharedVectors* shared() const { return shared_.get(); }
  // The state the connection's read transaction reads, with the connection's own view of
  // it; nullopt forgets it (the transaction ends).
  void name_state(std::optional<sqlite::FileState> state, std::optional<sqlite::ViewStamp> view);
  // The named state, when `view` is the view it was named under: the transaction that
  // was named is still the one reading (or one reading the same state).
  std::optional<sqlite::FileState> state_at(const std::optional<sqlite::ViewStamp>& view) const;

 private:
  struct Kept {
    sqlite::ViewStamp view;
    std::shared_ptr<const VectorCopy> copy;
  };
  std::vector<Kept> copies_;
  std::shared_ptr<SharedVectors> shared_;
  std::optional<sqlite::FileState> state_;
  std::optional<sqlite::ViewStamp> state_view_;
};

}  // namespace orlith::vecfn
