// The writer's throughput set-up.
#include "connection/writer_setup.h"

#include "error/try.h"

namespace orlith::connection {

Result<void> tune_writer_for_actor(sqlite::Connection& writer) {
  ORLITH_TRY(writer.execute("PRAGMA temp_store = MEMORY"));
  return {};
}

}  // namespace orlith::connection
