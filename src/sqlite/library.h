// Settings of the SQLite library for the whole process. SQLite takes them only before it
// starts (sqlite3_initialize, which the first open runs); once any user of the library
// in the process has started it, they stay as they are.
#pragma once

namespace orlith::sqlite {

// Turns SQLite's memory statistics off. With them on, every allocation and every free
// takes one process-wide mutex, and this build has no lookaside memory, so every small
// allocation of a statement step comes through it: readers on several threads queue
// there. Nothing here reads the statistics. Runs once, at the first call; true when the
// setting took, false when SQLite had been started before (Python's own sqlite3 module,
// imported first, starts it), which leaves the statistics on.
bool configure_library();

}  // namespace orlith::sqlite
