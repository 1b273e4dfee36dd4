// Compares the libsqlite3 loaded at run time with the headers of the build.
#include "sqlite_runtime.h"

#include <fmt/format.h>
#include <pybind11/pybind11.h>
#include <sqlite3.h>

#include "args.h"

namespace orlith::py_binding::sqlite_runtime {
namespace {

constexpr const char* kTooOld =
    "orlith was built against SQLite {}, but the libsqlite3 loaded in this process is {}: install libsqlite3 {} or "
    "newer (the Debian package libsqlite3-0), or build orlith from source against the libsqlite3 of this machine.";

}  // namespace

void require_built_version() {
  // SQLITE_VERSION_NUMBER is the header's; sqlite3_libversion_number() asks the library.
  if (sqlite3_libversion_number() >= SQLITE_VERSION_NUMBER) return;
  raise_new(PyExc_ImportError, fmt::format(fmt::runtime(kTooOld), SQLITE_VERSION, sqlite3_libversion(), SQLITE_VERSION));
}

}  // namespace orlith::py_binding::sqlite_runtime
