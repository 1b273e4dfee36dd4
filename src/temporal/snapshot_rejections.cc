// The process's memory of rejected snapshot files, by path: scans look it up once per
// candidate file, a few times per reconstruction.
#include "temporal/snapshot_rejections.h"

#include <utility>

#include "util/recent_memory.h"

namespace orlith::temporal::snapshot::rejections {
namespace {

struct Rejection {
  FileIdentity identity;
  DbError error;
};

// One entry per path: a file put in place of a rejected one replaces its entry.
using Memory = util::RecentMemory<std::filesystem::path, Rejection, kCapacity>;

// Never destroyed: a thread still scanning while the process exits must not find it gone.
Memory& memory() {
  static Memory* instance = new Memory;
  return *instance;
}

}  // namespace

std::optional<DbError> recall(const std::filesystem::path& path, const FileIdentity& identity) {
  auto found = memory().recall(path);
  if (!found || !(found->identity == identity)) return std::nullopt;
  return std::move(found->error);
}

void remember(const std::filesystem::path& path, const FileIdentity& identity, const DbError& error) {
  memory().remember(path, Rejection{identity, error});
}

}  // namespace orlith::temporal::snapshot::rejections
