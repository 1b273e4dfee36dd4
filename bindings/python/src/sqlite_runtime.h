// The import-time check of the libsqlite3 this process loaded. SQLite stays a shared
// library (one copy per process keeps every connection's POSIX locks whole), so the one
// found at run time can be older than the headers the module was built against.
#pragma once

namespace orlith::py_binding::sqlite_runtime {

// Raises ImportError, naming both versions, when the loaded libsqlite3 is older than
// the one the module was built against. Requires the interpreter lock.
void require_built_version();

}  // namespace orlith::py_binding::sqlite_runtime
