// The journal-deletion fault. One fault at a time: its state is the process's, since
// the VFS method that reads it has no room for a pointer of its own.
#include "temporal/journal_fault.h"

#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace orlith::testing {

namespace {

struct Armed {
  std::string journal;
  JournalFault::Act act = JournalFault::Act::FailDelete;
  bool fired = false;
  sqlite3_vfs* system = nullptr;
  sqlite3_vfs vfs{};
};

Armed* armed = nullptr;

int faulty_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  sqlite3_vfs* system = armed->system;
  if (armed->fired || name == nullptr || armed->journal != name) return system->xDelete(system, name, sync_dir);
  armed->fired = true;
  switch (armed->act) {
    case JournalFault::Act::FailDelete:
      return SQLITE_IOERR_DELETE;
    case JournalFault::Act::KillBeforeDelete:
      std::raise(SIGKILL);
      break;
    case JournalFault::Act::KillAfterDelete:
      system->xDelete(system, name, sync_dir);
      std::raise(SIGKILL);
      break;
  }
  return SQLITE_IOERR_DELETE;
}

}  // namespace

JournalFault::JournalFault(std::string db_path, Act act) {
  if (armed != nullptr) throw std::logic_error("one journal fault at a time");
  auto* state = new Armed;
  // SQLite names a journal after the full path of its database, links resolved.
  state->journal = std::filesystem::weakly_canonical(db_path).string() + "-journal";
  state->act = act;
  state->system = sqlite3_vfs_find(nullptr);
  state->vfs = *state->system;
  state->vfs.zName = "orlith-journal-fault";
  state->vfs.pNext = nullptr;
  state->vfs.xDelete = faulty_delete;
  armed = state;
  sqlite3_vfs_register(&state->vfs, 1);
}

JournalFault::~JournalFault() {
  sqlite3_vfs_register(armed->system, 1);
  sqlite3_vfs_unregister(&armed->vfs);
  delete std::exchange(armed, nullptr);
}

bool JournalFault::fired() const { return armed->fired; }

}  // namespace orlith::testing
