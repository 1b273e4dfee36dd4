// Stamping a connection's view of its file and the values kept under it.
#include "sqlite/view_memo.h"

#include <sqlite3.h>

#include <algorithm>

namespace orlith::sqlite {

std::optional<ViewStamp> view_stamp(sqlite3* db) {
  // Without a read transaction the next statement may start one on a newer state;
  // inside a write transaction the connection's changes can still be rolled back, and a
  // rollback moves neither counter.
  if (db == nullptr || sqlite3_txn_state(db, "main") != SQLITE_TXN_READ) return std::nullopt;
  // The pager's counter, not PRAGMA data_version: the pragma leaves this connection's
  // own commits out, and it costs a statement.
  unsigned int version = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) return std::nullopt;
  return ViewStamp{.data_version = version, .own_changes = sqlite3_total_changes64(db)};
}

std::shared_ptr<const void> ViewMemo::find(const void* key, const ViewStamp& at) const {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (it == entries_.end() || it->at != at) return nullptr;
  return it->value;
}

void ViewMemo::keep(const void* key, const ViewStamp& at, std::shared_ptr<const void> value) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (it == entries_.end()) {
    entries_.push_back({key, at, std::move(value)});
  } else {
    it->at = at;
    it->value = std::move(value);
  }
}

}  // namespace orlith::sqlite
