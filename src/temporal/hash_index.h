// The hash index behind the fold's sets: open addressing with linear probing over
// positions into the owner's own storage, so an entry costs no allocation of its own.
// The owner keeps the entries and says what equal means.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace orlith::temporal::replay {

class HashIndex {
 public:
  // The slot of the entry with `hash` for which `equal(position)` holds, or the free
  // slot where such an entry would go. Call make_room before filling a free slot.
  template <class Equal>
  std::size_t find(std::uint64_t hash, Equal&& equal) const {
    if (slots_.empty()) return kNoSlot;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.position == kFree) return i;
      if (slot.hash == hash && equal(slot.position)) return i;
    }
  }

  // Whether `slot` (from find) holds an entry; kNoSlot holds none.
  bool holds(std::size_t slot) const { return slot != kNoSlot && slots_[slot].position != kFree; }
  std::uint32_t position(std::size_t slot) const { return slots_[slot].position; }
  void fill(std::size_t slot, std::uint64_t hash, std::uint32_t position) { slots_[slot] = Slot{hash, position}; }

  // Grows, when needed, so that `entries` entries keep the index at most half full.
  // Slots found before it are stale after it.
  void make_room(std::size_t entries) {
    if (entries * 2 <= slots_.size()) return;
    std::vector<Slot> old = std::move(slots_);
    std::size_t size = std::max<std::size_t>(16, old.size());
    while (entries * 2 > size) size *= 2;
    slots_.assign(size, Slot{});
    const std::size_t mask = size - 1;
    for (const Slot& slot : old) {
      if (slot.position == kFree) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].position != kFree) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  void clear() { slots_.clear(); }

 private:
  static constexpr std::uint32_t kFree = UINT32_MAX;
  static constexpr std::size_t kNoSlot = SIZE_MAX;

  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t position = kFree;
  };
  std::vector<Slot> slots_;  // a power of two long
};

}  // namespace orlith::temporal::replay
