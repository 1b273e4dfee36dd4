// The writer's throughput set-up.
#include "connection/writer_setup.h"

namespace orlith::connection {

std::int64_t writer_cache_size(std::optional<std::int32_t> option) {
  if (option) return *option;
  return -kWriterCacheKiB;  // negative: a size in KiB rather than in pages
}

Result<void> tune_writer_for_actor(sqlite::Connection& writer) {
  if (auto r = writer.execute("PRAGMA temp_store = MEMORY"); !r) return std::unexpected(DbError::engine(r.error()));
  return {};
}

}  // namespace orlith::connection
