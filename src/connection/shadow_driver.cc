// The chunked rebuild's step sequence.
#include "connection/shadow_driver.h"

#include <optional>
#include <string>
#include <variant>

#include "error/try.h"

namespace orlith::connection {

namespace {

namespace shadow = integrity::shadow;

// The answer `Outcome` of one step, or the step's error; another kind of answer is a
// reply the actor never gives, treated as lost.
template <class Outcome>
Result<Outcome> step(const ShadowSend& send, shadow::ShadowStep request) {
  ORLITH_ASSIGN_OR_RETURN(auto answer, send(std::move(request)));
  auto* outcome = std::get_if<Outcome>(&answer);
  if (!outcome) return std::unexpected(DbError::writer_dropped_responder());
  return std::move(*outcome);
}

}  // namespace

Result<integrity::rebuild::RebuildReport> drive_shadow_rebuild(const ShadowSend& send) {
  auto begun = step<shadow::Begun>(send, shadow::Begin{});
  if (!begun) return std::unexpected(begun.error());

  std::optional<std::string> cursor;
  for (;;) {
    auto filled = step<shadow::Filled>(send, shadow::Fill{cursor, begun->schema_cookie});
    if (!filled) return std::unexpected(filled.error());
    if (!filled->next) break;
    cursor = std::move(filled->next);
  }

  auto swapped = step<shadow::Swapped>(send, begun->to_swap());
  if (!swapped) return std::unexpected(swapped.error());
  return integrity::rebuild::RebuildReport{swapped->rows, 0};
}

}  // namespace orlith::connection
