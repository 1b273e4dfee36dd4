// The process-wide list of held ledger files and the refusal of one a fork child
// inherited.
#include "held_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <list>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "args.h"
#include "errors.h"
#include "runtime.h"
#include "util/display.h"

namespace orlith::py_binding::held_files {
namespace {

// Has one placeholder, filled by raise_inherited with the quoted path; the text is not a literal
// at the call, so it goes through fmt::runtime and is checked only when formatted.
constexpr const char* kInheritedFile =
    "{} is held open by a Database this fork() child inherited. SQLite keeps the bookkeeping of its file locks per "
    "process, and this process inherited the parent's bookkeeping for that file without the parent's locks: a "
    "handle opened here would hold no lock of its own, and the parent closing its handle would delete the "
    "write-ahead log under it. Open this ledger in a process that did not inherit an open handle on it: use the "
    "'spawn' start method (multiprocessing.set_start_method('spawn')), or fork before the parent opens it.";

// The stat device and inode pair: two spellings of one file, or two hard links to it, compare
// equal even where their resolved paths differ.
struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
};

struct Entry {
  std::uint64_t id;
  std::uint64_t generation;  // the fork generation of the handle's open
  std::string resolved;      // the path with its links and dots resolved as far as it exists
  std::optional<FileId> file;  // unknown until the file exists
};

// Guards both g_entries and g_next_id; it is also held across fork() by lock_for_fork, so a child
// never starts with it taken by a thread that did not survive the fork.
std::mutex g_lock;
std::list<Entry> g_entries;  // guarded by g_lock
// Starts at 1 because an id of 0 marks a moved-from Hold; ids are never handed out twice in one
// process.
std::uint64_t g_next_id = 1;  // guarded by g_lock

// nullopt when stat fails, for example while the ledger file does not exist yet.
std::optional<FileId> identity(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

// weakly_canonical resolves the part of the path that exists; if it fails and yields an empty
// path, the absolute, lexically normalised path stands in. Errors are dropped, not raised.
std::string resolved(const std::string& path) {
  std::error_code ignored;
  std::filesystem::path out = std::filesystem::weakly_canonical(path, ignored);
  if (out.empty()) out = std::filesystem::absolute(path, ignored).lexically_normal();
  return out.string();
}

}  // namespace

// stat and path resolution run before the lock is taken, so no file system call happens under
// g_lock.
std::optional<Hold> Hold::claim(const std::string& path) {
  const std::optional<FileId> file = identity(path);
  std::string where = resolved(path);
  const std::uint64_t generation = runtime::fork_generation();
  std::lock_guard lock(g_lock);
  for (const Entry& held : g_entries) {
    // A handle opened in this process's own generation never blocks a claim, so one process may
    // open the same ledger twice; only entries inherited across a fork refuse.
    if (held.generation == generation) continue;
    // Identities are compared when both sides have one, otherwise resolved paths: a parent entry
    // made before its file existed still matches the child's claim by path.
    const bool same = held.file && file ? *held.file == *file : held.resolved == where;
    if (same) return std::nullopt;
  }
  const std::uint64_t id = g_next_id++;
  g_entries.push_back(Entry{id, generation, std::move(where), file});
  return Hold(id);
}

Hold::Hold(Hold&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

// An entry is removed only in the generation that made it; a Hold the child inherited and then
// destroys leaves its entry in place, so the refusal holds for the rest of the child's life.
Hold::~Hold() {
  if (id_ == 0) return;
  const std::uint64_t generation = runtime::fork_generation();
  std::lock_guard lock(g_lock);
  g_entries.remove_if([&](const Entry& held) { return held.id == id_ && held.generation == generation; });
}

// Fills in the identity that claim could not get before the file existed; a failed stat stores
// nullopt, and the path comparison applies again.
void Hold::opened(const std::string& path) {
  const std::optional<FileId> file = identity(path);
  std::lock_guard lock(g_lock);
  for (Entry& held : g_entries) {
    if (held.id == id_) held.file = file;
  }
}

[[noreturn]] void raise_inherited(const std::string& path) {
  raise_new(errors::exception_class(errors::Class::OrlithError),
            fmt::format(fmt::runtime(kInheritedFile), util::display::quote(path)));
}

void lock_for_fork() { g_lock.lock(); }
void unlock_after_fork() { g_lock.unlock(); }

}  // namespace orlith::py_binding::held_files
