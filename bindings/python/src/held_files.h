// The ledger files the handles of this process hold open, each with the fork generation
// it was opened in. SQLite keeps the bookkeeping of its file locks per process, and a
// fork child inherits the parent's bookkeeping without the parent's locks: a handle the
// child opened on such a file would count as locked without holding a lock, and the
// parent closing its own handle would checkpoint and delete the write-ahead log under
// it (the child's later commits lost, each reported as done). So a child refuses to open
// a file that a handle it inherited holds; every other file it opens like any process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orlith::py_binding::held_files {

// One handle's hold on its ledger file, from just before the engine opens it until the
// engine handle is closed or dropped. Moves only.
class Hold {
 public:
  // Claims the file at `path` for a handle about to open it: nullopt when a handle
  // inherited across a fork holds the same file (the same device and inode, or the same
  // resolved path while that handle's open had not yet created it). Touches the file
  // system (stat); runs without the interpreter lock.
  static std::optional<Hold> claim(const std::string& path);

  Hold(Hold&& other) noexcept;
  Hold& operator=(Hold&&) = delete;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  // Lets the file go; in a later fork generation it is kept, since the inherited
  // connections stay open in the child for good.
  ~Hold();

  // Records the identity of the file at `path` once the engine has opened (perhaps
  // created) it. Runs without the interpreter lock.
  void opened(const std::string& path);

 private:
  explicit Hold(std::uint64_t id) : id_(id) {}

  std::uint64_t id_;  // 0 once moved from
};

// Raises OrlithError itself with the refusal of a file an inherited handle holds.
// Requires the interpreter lock.
[[noreturn]] void raise_inherited(const std::string& path);

// The registry's lock, taken by the forking thread just before fork() and let go just
// after it, in the parent and in the child alike (fork_locks.h).
void lock_for_fork();
void unlock_after_fork();

}  // namespace orlith::py_binding::held_files
