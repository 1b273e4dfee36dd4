// The process's memory of whole archives: a small list, oldest first, under one mutex.
// Cold folds look it up once each, so a linear search of at most kCapacity entries is
// all it needs. The marks are read with stat(2) and through SQLite's own handle on the
// archive: a descriptor of ours on a database file, once closed, would drop the locks
// SQLite holds on it for this process.
#include "temporal/archive_vouched.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "temporal/archive_cold.h"

namespace orlith::temporal::archive::vouched {
namespace {

constexpr std::string_view kColdSchema = "cold";
constexpr std::string_view kWalSuffix = "-wal";

bool same_place(const Mark& a, const Mark& b) {
  return a.ledger_device == b.ledger_device && a.ledger_inode == b.ledger_inode && a.archive == b.archive;
}

class Memory {
 public:
  bool recall(const Mark& mark) {
    std::lock_guard lock(mutex_);
    auto found = find(mark);
    return found != held_.end() && *found == mark;
  }

  void remember(const Mark& mark) {
    std::lock_guard lock(mutex_);
    if (auto found = find(mark); found != held_.end()) held_.erase(found);
    if (held_.size() == kCapacity) held_.pop_front();
    held_.push_back(mark);
  }

 private:
  std::deque<Mark>::iterator find(const Mark& mark) {
    return std::find_if(held_.begin(), held_.end(), [&](const Mark& m) { return same_place(m, mark); });
  }

  std::mutex mutex_;
  std::deque<Mark> held_;  // guarded by mutex_; oldest first
};

// Never destroyed: a thread still folding while the process exits must not find it gone.
Memory& memory() {
  static Memory* instance = new Memory;
  return *instance;
}

}  // namespace

std::optional<Mark> mark_of(sqlite::Connection& conn) {
  const std::string ledger_file = conn.file_name();
  struct stat ledger {};
  if (ledger_file.empty() || ::stat(ledger_file.c_str(), &ledger) != 0) return std::nullopt;

  std::string archive = attached_archive_file(conn);
  struct stat file {};
  if (archive.empty() || ::stat(archive.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return std::nullopt;
  struct stat wal {};
  if (::stat((archive + std::string(kWalSuffix)).c_str(), &wal) == 0 && wal.st_size > 0) return std::nullopt;
  const auto changes = conn.file_change_counter(kColdSchema);
  if (!changes) return std::nullopt;

  return Mark{.ledger_device = ledger.st_dev,
              .ledger_inode = ledger.st_ino,
              .archive = std::move(archive),
              .file = snapshot::FileIdentity::of(file),
              .changes = *changes};
}

bool recall(const Mark& mark) { return memory().recall(mark); }

void remember(const Mark& mark) { memory().remember(mark); }

}  // namespace orlith::temporal::archive::vouched
