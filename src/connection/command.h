// The commands the write actor takes: one struct per kind of request, each carrying the
// one-shot reply its caller waits on, grouped into the high- and low-priority command
// types of the two queues. Only commands whose bodies exist are listed; the edge,
// concept, batch, chunk, archive, fork and shadow commands join when their bodies do.
#pragma once

#include <cstddef>
#include <future>
#include <string>
#include <variant>

#include "connection/checkpoint.h"
#include "error/db_error.h"
#include "integrity/rebuild.h"

namespace orlith::connection {

// The one-shot reply of a command. A promise destroyed without a value (the actor
// stopped or discarded the command) breaks it, which the waiting caller reads as
// WriterDroppedResponder.
template <class T>
using Reply = std::promise<Result<T>>;

namespace high_pri {

struct RebuildCurrent {
  Reply<integrity::rebuild::RebuildReport> reply;
};
struct RegisterModel {
  std::size_t dim = 0;
  std::string model;  // a validated model name
  Reply<void> reply;
};
struct Checkpoint {
  Reply<CheckpointReport> reply;
};
struct Shutdown {
  Reply<void> reply;
};

}  // namespace high_pri

namespace low_pri {

struct RebuildFts {
  Reply<void> reply;
};
// "PRAGMA optimize;" when `optimize`, else "ANALYZE;".
struct Maintenance {
  bool optimize = false;
  Reply<void> reply;
};

}  // namespace low_pri

using HighPriCommand =
    std::variant<high_pri::RebuildCurrent, high_pri::RegisterModel, high_pri::Checkpoint, high_pri::Shutdown>;
using LowPriCommand = std::variant<low_pri::RebuildFts, low_pri::Maintenance>;

}  // namespace orlith::connection
