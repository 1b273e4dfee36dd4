// What a writing command notices of the other writers before it takes its stamp.
#include "connection/command_stamp.h"

#include "connection/clock_floor.h"
#include "error/try.h"

namespace orlith::connection {

Result<void> notice_other_writers(sqlite::Connection& writer, util::clock::Clock& clock, ActorState& state,
                                  std::string_view operation) {
  if (!state.forget_if_changed_elsewhere(writer)) return {};
  auto followed = [&]() -> Result<void> {
    ORLITH_ASSIGN_OR_RETURN(auto newest, newest_stored_stamp(writer));
    if (!newest) return {};
    // A writer whose clock ran ahead must not carry this one with it: following its
    // stamp would date every later write of this handle after it, as an open refuses to.
    ORLITH_TRY(
        refuse_future_stamp(newest->at, newest->text, state.future_stamps(), util::clock::wall_now(), operation));
    clock.raise_floor(newest->at);
    return {};
  }();
  // Looked at again by the next command, which is refused the same way while it holds.
  if (!followed) state.forget_data_version();
  return followed;
}

Result<std::string> stamp_outside_lock(sqlite::Connection& writer, util::clock::Clock& clock, ActorState& state,
                                       std::string_view operation) {
  ORLITH_TRY(notice_other_writers(writer, clock, state, operation));
  return clock.now();
}

}  // namespace orlith::connection
