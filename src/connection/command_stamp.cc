// What a writing command notices of the other writers before it takes its stamp.
#include "connection/command_stamp.h"

#include "connection/clock_floor.h"

namespace orlith::connection {

Result<void> notice_other_writers(sqlite::Connection& writer, util::clock::Clock& clock, ActorState& state) {
  if (!state.forget_if_changed_elsewhere(writer)) return {};
  auto newest = newest_stored_stamp(writer);
  if (!newest) {
    state.forget_data_version();
    return std::unexpected(std::move(newest.error()));
  }
  if (*newest) clock.raise_floor(**newest);
  return {};
}

}  // namespace orlith::connection
