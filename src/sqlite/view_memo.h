// Values derived from a connection's file (its lineage records, say) kept with the
// connection under the state of the file they were read in, so that a caller gets one
// back only while the connection's read transaction reads that same state.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct sqlite3;

namespace orlith::sqlite {

// The state of the file a connection's open read transaction reads: SQLite's data
// version of the main database, which moves when a read transaction starts on a file
// another connection has committed to and when this connection commits, and the rows
// this connection has changed, which covers its own uncommitted writes.
struct ViewStamp {
  std::uint32_t data_version = 0;
  std::int64_t own_changes = 0;

  bool operator==(const ViewStamp&) const = default;
};

// The stamp of what `db` reads now, or nullopt when nothing may be kept under it: no
// read transaction is open on its main database (the next statement may start one on a
// newer state), or a write transaction is (its changes may still be rolled back).
std::optional<ViewStamp> view_stamp(sqlite3* db);

class ViewMemo {
 public:
  // The value kept under `key` when it was kept at `at`; null otherwise.
  std::shared_ptr<const void> find(const void* key, const ViewStamp& at) const;
  // Keeps `value` under `key`, replacing the one kept before.
  void keep(const void* key, const ViewStamp& at, std::shared_ptr<const void> value);

 private:
  struct Entry {
    const void* key;
    ViewStamp at;
    std::shared_ptr<const void> value;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // one per key; guarded by mutex_
};

}  // namespace orlith::sqlite
