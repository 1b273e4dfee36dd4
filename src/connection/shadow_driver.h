// The driver of the chunked rebuild of `links_current`: begin, fills until no source
// is left, then the swap, one write-actor turn each with other commands between them.
#pragma once

#include <functional>

#include "error/db_error.h"
#include "integrity/rebuild.h"
#include "integrity/shadow_rebuild.h"

namespace orlith::connection {

// Sends one step and waits for its answer.
using ShadowSend = std::function<Result<integrity::shadow::ShadowOutcome>(integrity::shadow::ShadowStep)>;

// Runs the steps in order, each sent after the previous one was answered. The first
// error ends the drive unchanged (nothing retried, nothing cleaned up: the next begin
// drops a leftover shadow table). An answer of another kind than its step counts as a
// lost reply, WriterDroppedResponder. Success: the swap's row count and drift 0.
Result<integrity::rebuild::RebuildReport> drive_shadow_rebuild(const ShadowSend& send);

}  // namespace orlith::connection
