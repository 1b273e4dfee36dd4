// The fork handlers: SQLite's process-wide mutexes, the engine's log slot, the log
// bridge's queue and the list of held files, taken before fork() and let go after it.
#include "fork_locks.h"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <thread>
#include <utility>

#include "held_files.h"
#include "log_bridge.h"
#include "util/log.h"

namespace orlith::py_binding::fork_locks {
namespace {

// SQLite's static mutexes that SQLite itself takes: the main one, the allocator's (on
// every allocation while memory statistics are on, as in Debian's build), the btree
// open list's, the random generator's, the page cache's two and the VFS's three (the
// unix VFS guards its list of open files with the first). The application's three are
// not SQLite's to hold.
constexpr std::array kSqliteMutexIds{
    SQLITE_MUTEX_STATIC_MAIN, SQLITE_MUTEX_STATIC_MEM,  SQLITE_MUTEX_STATIC_OPEN,
    SQLITE_MUTEX_STATIC_PRNG, SQLITE_MUTEX_STATIC_LRU,  SQLITE_MUTEX_STATIC_PMEM,
    SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_VFS2, SQLITE_MUTEX_STATIC_VFS3,
};
// SQLite nests some of them inside others in an order it does not publish, so they are
// taken with try-locks, all or none, which cannot deadlock against that nesting; each is
// held for a few instructions at a time. A fork that cannot have them all within this
// bound goes on without them, as it would without these handlers.
constexpr std::chrono::seconds kSqliteBound{2};
constexpr std::chrono::microseconds kFirstPause{20};
constexpr std::chrono::microseconds kPauseCap{1000};

std::array<sqlite3_mutex*, kSqliteMutexIds.size()> g_sqlite{};  // the first g_sqlite_count; written by install
std::size_t g_sqlite_count = 0;
// How many of g_sqlite the prepare handler holds; read by the after handlers, which
// run on the forking thread too.
std::size_t g_sqlite_held = 0;

void let_go_of_sqlite(std::size_t count) {
  while (count > 0) sqlite3_mutex_leave(g_sqlite[--count]);
}

void take_sqlite() {
  const auto deadline = std::chrono::steady_clock::now() + kSqliteBound;
  for (auto pause = kFirstPause;; pause = std::min(pause * 2, kPauseCap)) {
    std::size_t taken = 0;
    while (taken < g_sqlite_count && sqlite3_mutex_try(g_sqlite[taken]) == SQLITE_OK) ++taken;
    if (taken == g_sqlite_count) {
      g_sqlite_held = taken;
      return;
    }
    let_go_of_sqlite(taken);
    if (std::chrono::steady_clock::now() >= deadline) {
      g_sqlite_held = 0;
      return;
    }
    std::this_thread::sleep_for(pause);
  }
}

void before_fork() {
  log_bridge::lock_for_fork();
  log::lock_for_fork();
  held_files::lock_for_fork();
  take_sqlite();
}

void after_fork_in_parent() {
  let_go_of_sqlite(std::exchange(g_sqlite_held, 0));
  held_files::unlock_after_fork();
  log::unlock_after_fork();
  log_bridge::unlock_after_fork();
}

void after_fork_in_child() {
  let_go_of_sqlite(std::exchange(g_sqlite_held, 0));
  held_files::unlock_after_fork();
  log::unlock_after_fork();
  log_bridge::unlock_after_fork_in_child();
}

}  // namespace

void install() {
  static bool installed = false;  // guarded by the interpreter lock
  if (installed) return;
  installed = true;
  for (int id : kSqliteMutexIds) {
    // Null in a build without SQLite's own mutexes, where there is nothing to hold.
    if (sqlite3_mutex* mutex = sqlite3_mutex_alloc(id); mutex != nullptr) g_sqlite[g_sqlite_count++] = mutex;
  }
  pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
}

}  // namespace orlith::py_binding::fork_locks
