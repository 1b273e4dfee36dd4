// The two bounded command queues into the write actor and their ends. Both queues
// share one lock, so the actor can wait on both at once and always look at the high
// queue first. A sender waits while its queue is full (the back-pressure on writers);
// a queue whose senders are all released is closed for the actor once drained; when
// the actor's receiver is released, queued commands are discarded (their replies
// break) and every later send fails.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "connection/command.h"

namespace orlith::connection {

inline constexpr std::size_t kHighQueueCapacity = 256;
inline constexpr std::size_t kLowQueueCapacity = 64;

namespace imp {

template <class Command>
struct Lane {
  explicit Lane(std::size_t capacity) : capacity(capacity) {}
  std::deque<Command> items;    // guarded by Mailbox::mutex
  std::size_t capacity;
  std::size_t senders = 0;      // guarded by Mailbox::mutex
  std::condition_variable room;  // a sender waits here while the lane is full
};

struct Mailbox {
  Mailbox(std::size_t high_capacity, std::size_t low_capacity) : high(high_capacity), low(low_capacity) {}

  Lane<HighPriCommand>& lane(std::in_place_type_t<HighPriCommand>) { return high; }
  Lane<LowPriCommand>& lane(std::in_place_type_t<LowPriCommand>) { return low; }

  std::mutex mutex;
  std::condition_variable ready;  // the actor waits here for a command or a closing
  Lane<HighPriCommand> high;
  Lane<LowPriCommand> low;
  bool receiver_open = true;  // guarded by mutex
};

}  // namespace imp

template <class Command>
class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<imp::Mailbox> box) : box_(std::move(box)) { enlist(); }
  CommandSender(const CommandSender& other) : box_(other.box_) { enlist(); }
  CommandSender(CommandSender&& other) noexcept = default;
  CommandSender& operator=(const CommandSender&) = delete;
  CommandSender& operator=(CommandSender&&) = delete;
  ~CommandSender() { release(); }

  // Queues `command`, waiting while the queue is full. False when the actor's receiver
  // is gone; the command is then dropped, and its reply with it.
  bool send(Command command) {
    std::unique_lock lock(box_->mutex);
    auto& lane = this->lane();
    lane.room.wait(lock, [&] { return !box_->receiver_open || lane.items.size() < lane.capacity; });
    if (!box_->receiver_open) return false;
    lane.items.push_back(std::move(command));
    box_->ready.notify_one();
    return true;
  }

  // Closes this end now instead of at destruction.
  void release() {
    if (!box_) return;
    {
      std::lock_guard lock(box_->mutex);
      if (--lane().senders == 0) box_->ready.notify_all();
    }
    box_.reset();
  }

 private:
  imp::Lane<Command>& lane() { return box_->lane(std::in_place_type<Command>); }
  void enlist() {
    std::lock_guard lock(box_->mutex);
    ++lane().senders;
  }

  std::shared_ptr<imp::Mailbox> box_;
};

// A command as the actor took it.
using AnyCommand = std::variant<HighPriCommand, LowPriCommand>;

class CommandReceiver {
 public:
  explicit CommandReceiver(std::shared_ptr<imp::Mailbox> box) : box_(std::move(box)) {}
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) = delete;
  CommandReceiver(const CommandReceiver&) = delete;
  CommandReceiver& operator=(const CommandReceiver&) = delete;
  ~CommandReceiver() { close(); }

  // How many commands wait in each queue now.
  std::pair<std::size_t, std::size_t> depths() const {
    std::lock_guard lock(box_->mutex);
    return {box_->high.items.size(), box_->low.items.size()};
  }

  // The next command, a waiting high-priority one before any low-priority one (no
  // fairness floor). Waits while both queues are empty and one of them is open;
  // nothing once both are closed and drained.
  std::optional<AnyCommand> next() {
    std::unique_lock lock(box_->mutex);
    for (;;) {
      if (!box_->high.items.empty()) return take<0>(box_->high);
      if (!box_->low.items.empty()) return take<1>(box_->low);
      if (box_->high.senders == 0 && box_->low.senders == 0) return std::nullopt;
      box_->ready.wait(lock);
    }
  }

  // Refuses every later send and discards what is queued, which breaks the replies.
  void close() {
    if (!box_) return;
    std::deque<HighPriCommand> high;
    std::deque<LowPriCommand> low;
    {
      std::lock_guard lock(box_->mutex);
      box_->receiver_open = false;
      high.swap(box_->high.items);
      low.swap(box_->low.items);
      box_->high.room.notify_all();
      box_->low.room.notify_all();
    }
    // The discarded commands are destroyed here, outside the lock.
    box_.reset();
  }

 private:
  // Requires a non-empty lane.
  template <std::size_t Index, class Command>
  static std::optional<AnyCommand> take(imp::Lane<Command>& lane) {
    std::optional<AnyCommand> taken(std::in_place, std::in_place_index<Index>, std::move(lane.items.front()));
    lane.items.pop_front();
    lane.room.notify_one();
    return taken;
  }

  std::shared_ptr<imp::Mailbox> box_;
};

struct CommandQueues {
  CommandSender<HighPriCommand> high;
  CommandSender<LowPriCommand> low;
  CommandReceiver receiver;
};

// Both queues with their capacities (256 and 64 for a ledger), one sender each.
inline CommandQueues make_command_queues(std::size_t high_capacity = kHighQueueCapacity,
                                         std::size_t low_capacity = kLowQueueCapacity) {
  auto box = std::make_shared<imp::Mailbox>(high_capacity, low_capacity);
  return CommandQueues{CommandSender<HighPriCommand>(box), CommandSender<LowPriCommand>(box), CommandReceiver(box)};
}

}  // namespace orlith::connection
