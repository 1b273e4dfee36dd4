// The process's memory of rejected snapshot files: a small list, oldest first, under
// one mutex. Scans look it up once per candidate file, a few times per reconstruction,
// so a linear search of at most kCapacity entries is all it needs.
#include "temporal/snapshot_rejections.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

namespace orlith::temporal::snapshot::rejections {
namespace {

struct Rejection {
  std::filesystem::path path;
  FileIdentity identity;
  DbError error;
};

class Memory {
 public:
  std::optional<DbError> recall(const std::filesystem::path& path, const FileIdentity& identity) {
    std::lock_guard lock(mutex_);
    auto found = find(path);
    if (found == held_.end() || !(found->identity == identity)) return std::nullopt;
    return found->error;
  }

  void remember(const std::filesystem::path& path, const FileIdentity& identity, const DbError& error) {
    std::lock_guard lock(mutex_);
    // One entry per path: a file put in place of a rejected one replaces its entry.
    if (auto found = find(path); found != held_.end()) held_.erase(found);
    if (held_.size() == kCapacity) held_.pop_front();
    held_.push_back(Rejection{path, identity, error});
  }

 private:
  std::deque<Rejection>::iterator find(const std::filesystem::path& path) {
    return std::find_if(held_.begin(), held_.end(), [&](const Rejection& r) { return r.path == path; });
  }

  std::mutex mutex_;
  std::deque<Rejection> held_;  // guarded by mutex_; oldest first
};

// Never destroyed: a thread still scanning while the process exits must not find it gone.
Memory& memory() {
  static Memory* instance = new Memory;
  return *instance;
}

}  // namespace

std::optional<DbError> recall(const std::filesystem::path& path, const FileIdentity& identity) {
  return memory().recall(path, identity);
}

void remember(const std::filesystem::path& path, const FileIdentity& identity, const DbError& error) {
  memory().remember(path, identity, error);
}

}  // namespace orlith::temporal::snapshot::rejections
