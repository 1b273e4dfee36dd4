// The first write's planner upkeep, under a savepoint so that its failure costs the
// write nothing.
#include "connection/due_upkeep.h"

#include <string>
#include <string_view>

#include "error/try.h"
#include "schema/upkeep.h"
#include "util/log.h"
#include "util/template_fill.h"

namespace orlith::connection {

namespace {

constexpr const char* kTarget = "orlith::connection";
constexpr std::string_view kSavepoint = "SAVEPOINT planner_upkeep";
constexpr std::string_view kRollbackTo = "ROLLBACK TO planner_upkeep";
constexpr std::string_view kRelease = "RELEASE planner_upkeep";
constexpr std::string_view kUpkeepFailed =
    "the read indices and planner figures this file lacks could not be laid: {}. Writes go on; the next open "
    "tries again";

}  // namespace

Result<void> lay_due_upkeep(sqlite::Connection& writer, ActorState& state) {
  if (!state.upkeep_due()) return {};
  state.set_upkeep_due(false);
  ORLITH_TRY(writer.execute(kSavepoint));
  auto kept = schema::upkeep::keep_up(writer);
  if (kept) {
    ORLITH_TRY(writer.execute(kRelease));
    return {};
  }
  // SQLite ends the whole transaction on some failures (a full disk, an I/O error): the
  // write cannot go on then.
  if (!writer.in_transaction()) return std::unexpected(std::move(kept.error()));
  ORLITH_TRY(writer.execute(kRollbackTo));
  ORLITH_TRY(writer.execute(kRelease));
  const std::string reason = kept.error().message();
  log::warn(kTarget, util::fill(kUpkeepFailed, {reason}));
  return {};
}

}  // namespace orlith::connection
