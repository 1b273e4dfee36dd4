// The commands the write actor takes: one struct per kind of request, each carrying the
// one-shot reply its caller waits on, grouped into the high- and low-priority command
// types of the two queues. Only commands whose bodies exist are listed; the chunk,
// archive and shadow commands join when their bodies do.
#pragma once

#include <cstddef>
#include <future>
#include <string>
#include <variant>
#include <vector>

#include "branch/branch.h"
#include "connection/checkpoint.h"
#include "connection/concept_upsert.h"
#include "connection/retire.h"
#include "error/db_error.h"
#include "graph/edge.h"
#include "integrity/rebuild.h"

namespace orlith::connection {

// The one-shot reply of a command. A promise destroyed without a value (the actor
// stopped or discarded the command) breaks it, which the waiting caller reads as
// WriterDroppedResponder.
template <class T>
using Reply = std::promise<Result<T>>;

namespace high_pri {

// The payloads below are normalised by the handle before they are queued.
struct AssertEdge {
  graph::edge::EdgeAssertion edge;
  Reply<void> reply;
};
struct RetireEdge {
  RetireRequest request;
  Reply<void> reply;
};
struct UpsertConcept {
  ConceptUpsert value;
  Reply<void> reply;
};
struct WriteBulkAtomic {
  std::vector<graph::edge::EdgeAssertion> edges;
  Reply<std::size_t> reply;  // rows written
};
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
struct Fork {
  std::string name;
  std::string parent;
  Reply<branch::Branch> reply;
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
    std::variant<high_pri::AssertEdge, high_pri::RetireEdge, high_pri::UpsertConcept, high_pri::WriteBulkAtomic,
                 high_pri::RebuildCurrent, high_pri::RegisterModel, high_pri::Checkpoint, high_pri::Fork,
                 high_pri::Shutdown>;
using LowPriCommand = std::variant<low_pri::RebuildFts, low_pri::Maintenance>;

}  // namespace orlith::connection
