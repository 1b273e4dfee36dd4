// A process's memory of the most recent answers it found about files, one per key: a
// small list, oldest first, under one mutex, searched linearly since it is asked a few
// times per operation. What a key remembers is only good while what it was found for
// is unchanged: callers keep that state in the value and compare it on recall.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace orlith::util {

template <class Key, class Value, std::size_t Capacity>
class RecentMemory {
 public:
  // What is remembered for `key`, if anything.
  std::optional<Value> recall(const Key& key) {
    std::lock_guard lock(mutex_);
    auto found = find(key);
    if (found == held_.end()) return std::nullopt;
    return found->second;
  }

  // Remembers `value` for `key` in place of what was, forgetting the oldest key when
  // Capacity are held.
  void remember(Key key, Value value) {
    std::lock_guard lock(mutex_);
    if (auto found = find(key); found != held_.end()) held_.erase(found);
    if (held_.size() == Capacity) held_.pop_front();
    held_.emplace_back(std::move(key), std::move(value));
  }

 private:
  auto find(const Key& key) {
    return std::find_if(held_.begin(), held_.end(), [&](const auto& entry) { return entry.first == key; });
  }

  std::mutex mutex_;
  std::deque<std::pair<Key, Value>> held_;  // guarded by mutex_; oldest first
};

}  // namespace orlith::util
