// A fault at the one moment a rollback-journal file commits: when SQLite deletes its
// journal. Installed as the default VFS (a copy of the system's with its delete
// replaced), so it reaches every connection opened while it is installed and every
// database they attach. It acts on the first deletion of one journal only.
#pragma once

#include <string>

struct sqlite3_vfs;

namespace orlith::testing {

class JournalFault {
 public:
  enum class Act {
    FailDelete,        // the deletion fails with an I/O error and the journal stays
    KillBeforeDelete,  // the process dies by SIGKILL with the journal still there
    KillAfterDelete,   // the process dies by SIGKILL right after the journal went
  };

  // Arms the fault for the journal of the database file `db_path`.
  JournalFault(std::string db_path, Act act);
  // Restores the system's VFS as the default. Connections opened meanwhile keep the
  // fault's VFS (whose other methods are the system's) and must be closed first.
  ~JournalFault();
  JournalFault(const JournalFault&) = delete;
  JournalFault& operator=(const JournalFault&) = delete;

  // Whether the fault has acted (only FailDelete lives to tell).
  bool fired() const;
};

}  // namespace orlith::testing
