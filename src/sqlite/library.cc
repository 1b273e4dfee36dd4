// The process-wide library settings, applied at most once.
#include "sqlite/library.h"

#include <sqlite3.h>

#include <mutex>

namespace orlith::sqlite {

bool configure_library() {
  static std::once_flag once;
  static bool took = false;
  std::call_once(once, [] { took = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; });
  return took;
}

}  // namespace orlith::sqlite
