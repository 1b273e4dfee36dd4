// The writer's throughput set-up.
#include "connection/writer_setup.h"

namespace orlith::connection {

Result<void> tune_writer_for_actor(sqlite::Connection& writer) {
  if (auto r = writer.execute("PRAGMA temp_store = MEMORY"); !r) return std::unexpected(DbError::engine(r.error()));
  return {};
}

}  // namespace orlith::connection
