// The locks of this process that a fork() child must find free. fork() copies each lock
// in the state it is in, and one that another thread holds at that moment stays held in
// the child, where that thread does not exist: the child's first SQLite allocation, log
// event or open would wait for ever. The forking thread takes them all just before the
// fork and lets them go just after, in the parent and in the child alike.
#pragma once

namespace orlith::py_binding::fork_locks {

// Registers the fork handlers, once per process. Requires the interpreter lock.
void install();

}  // namespace orlith::py_binding::fork_locks
