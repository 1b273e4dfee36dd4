// The write actor's metrics: how long each turn held the writer connection, per kind of
// command, with a fixed latency histogram, and how deep the two queues ran. The actor
// alone updates the counters, with plain atomics and no lock; any thread may take a
// snapshot at any moment, which is not a consistent cut and need not be.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace orlith::metrics {

// The kind of a write-actor turn. The values are part of the packed longest turn, so
// they never change order.
enum class CommandKind : std::uint8_t {
  AssertEdge,
  RetireEdge,
  UpsertConcept,
  WriteBulkAtomic,
  RebuildCurrent,
  RegisterModel,
  Shutdown,
  BulkImportChunk,
  WriteConceptsChunk,
  WriteAnalyticsChunk,
  UpsertEmbeddingChunk,
  Archive,
  RebuildFts,
  ShadowRebuild,
  Analyze,
  Rehydrate,
  Checkpoint,
  Optimize,
  Fork,
  ArchiveBranch,
  ShadowSwap,
};

inline constexpr std::size_t kCommandKinds = 21;
inline constexpr std::size_t kBuckets = 10;

// Inclusive upper bounds of buckets 0 to 8; bucket 9 takes everything longer. Fixed so
// that histograms of different builds compare.
inline constexpr std::array<std::uint64_t, kBuckets - 1> kBucketBoundsMicros{
    100, 300, 1'000, 3'000, 10'000, 30'000, 100'000, 300'000, 1'000'000};

// A turn longer than this is over budget, unless its kind is exempt.
inline constexpr std::chrono::nanoseconds kTurnBudget = std::chrono::milliseconds(3);

// The largest turn length in microseconds that still leaves the low 8 bits of the
// packed longest turn for the kind.
inline constexpr std::uint64_t kMaxTurnMicros = (std::uint64_t{1} << 56) - 1;

// "assert_edge", ..., "shadow_swap".
std::string_view name(CommandKind kind);
// The kinds that are long by design (whole batches, rebuilds, sessions, checkpoints):
// never counted over budget.
bool budget_exempt(CommandKind kind);
// The kind with that value; nothing past the last kind.
std::optional<CommandKind> kind_at(std::size_t index);
// The first bucket whose bound holds `micros`.
std::size_t bucket_of(std::uint64_t micros);
// A turn's elapsed time as whole microseconds, saturating at kMaxTurnMicros (a
// negative span counts as zero).
std::uint64_t turn_micros(std::chrono::nanoseconds elapsed);

struct KindSnapshot {
  CommandKind kind = CommandKind::AssertEdge;
  std::chrono::microseconds mean{0};  // total / turns, remainder dropped; zero without turns
  std::chrono::microseconds longest{0};
  std::uint64_t turns = 0;
  std::uint64_t over_budget = 0;
  std::array<std::uint64_t, kBuckets> buckets{};

  bool operator==(const KindSnapshot&) const = default;
};

struct MetricsSnapshot {
  std::vector<KindSnapshot> kinds;  // all 21 in kind order, also those without turns
  // Absent until some turn lasted a whole microsecond.
  std::optional<std::pair<CommandKind, std::chrono::microseconds>> longest;
  std::uint64_t turns = 0;
  std::uint64_t depth_samples = 0;
  double high_depth_mean = 0.0;
  std::uint64_t high_depth_max = 0;
  double low_depth_mean = 0.0;
  std::uint64_t low_depth_max = 0;
  std::uint64_t low_starved_turns = 0;
  std::uint64_t low_starved_run_max = 0;

  // The kinds with over_budget above zero, most first; ties keep kind order.
  std::vector<KindSnapshot> budget_violations() const;
  // The exempt kinds that ran, longest turn first; ties keep kind order. The only
  // report that reaches them, since their over_budget stays zero.
  std::vector<KindSnapshot> exempt_costs() const;
};

namespace imp {

using Counter = std::atomic<std::uint64_t>;

// The counters of one kind.
struct Kind {
  std::array<Counter, kBuckets> buckets{};
  Counter turns{0};
  Counter total_micros{0};
  Counter over_budget{0};
  Counter longest_micros{0};
};

class ActorMetrics {
 public:
  ActorMetrics() = default;
  ActorMetrics(const ActorMetrics&) = delete;
  ActorMetrics& operator=(const ActorMetrics&) = delete;

  // One turn of `kind` that took `elapsed` from dequeue to answer; failed turns count
  // the same. The budget is judged on `elapsed` itself, not on its microseconds.
  void record_turn(CommandKind kind, std::chrono::nanoseconds elapsed);
  // The same with the microseconds already converted and saturated by the caller.
  void record_turn(CommandKind kind, std::uint64_t micros, std::chrono::nanoseconds elapsed);

  // One look at the queues before the loop waits for its next command.
  void record_depths(std::uint64_t high, std::uint64_t low);
  // A high-priority command was taken while `low_depth` commands waited in the low queue.
  void record_high_turn(std::uint64_t low_depth);
  // A low-priority command was taken: the run of passed-over turns ends.
  void record_low_turn();

  MetricsSnapshot snapshot() const;

 private:
  std::array<Kind, kCommandKinds> kinds_{};
  Counter longest_{0};  // (micros << 8) | kind
  Counter depth_samples_{0};
  Counter high_depth_sum_{0};
  Counter high_depth_max_{0};
  Counter low_depth_sum_{0};
  Counter low_depth_max_{0};
  Counter low_starved_turns_{0};
  Counter low_starved_run_{0};
  Counter low_starved_run_max_{0};
};

}  // namespace imp

using imp::ActorMetrics;

}  // namespace orlith::metrics
