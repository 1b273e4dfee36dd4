// Recording of write-actor turns and the snapshot of the counters.
#include "metrics/metrics.h"

#include <algorithm>

namespace orlith::metrics {

namespace {

// A kind's printed name and whether its turns are exempt from the turn budget.
struct KindInfo {
  std::string_view name;
  bool exempt;
};

// Indexed by the CommandKind value, so the entries must stay in the enum's order; name() and
// budget_exempt() read straight from it without a check.
constexpr std::array<KindInfo, kCommandKinds> kKinds{{
    {"assert_edge", false},
    {"retire_edge", false},
    {"upsert_concept", false},
    {"write_bulk_atomic", true},
    {"rebuild_current", true},
    {"register_model", false},
    {"shutdown", false},
    {"bulk_import_chunk", false},
    {"write_concepts_chunk", false},
    {"write_analytics_chunk", false},
    {"upsert_embedding_chunk", false},
    {"archive", true},
    {"rebuild_fts", false},
    {"shadow_rebuild", false},
    {"analyze", false},
    {"rehydrate", true},
    {"checkpoint", true},
    {"optimize", false},
    {"fork", false},
    {"archive_branch", true},
    {"shadow_swap", true},
}};

constexpr std::size_t index_of(CommandKind kind) { return static_cast<std::size_t>(kind); }

// Only the actor writes, so a relaxed compare-and-swap loop is enough; it matters only
// that a maximum never goes down.
void raise_to(imp::Counter& counter, std::uint64_t value) {
  // compare_exchange_weak reloads `seen` when it fails, so the loop stops once the stored value is
  // at least `value` or the store succeeds; spurious failures only retry.
  std::uint64_t seen = counter.load(std::memory_order_relaxed);
  while (seen < value && !counter.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

void add(imp::Counter& counter, std::uint64_t value) { counter.fetch_add(value, std::memory_order_relaxed); }

std::uint64_t read(const imp::Counter& counter) { return counter.load(std::memory_order_relaxed); }

// Zero samples give 0.0 rather than a division by zero.
double mean_of(std::uint64_t sum, std::uint64_t samples) {
  return samples == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(samples);
}

}  // namespace

std::string_view name(CommandKind kind) { return kKinds[index_of(kind)].name; }

bool budget_exempt(CommandKind kind) { return kKinds[index_of(kind)].exempt; }

std::optional<CommandKind> kind_at(std::size_t index) {
  if (index >= kCommandKinds) return std::nullopt;
  return static_cast<CommandKind>(index);
}

// lower_bound finds the first bound not below `micros`, which makes the bounds inclusive: 100
// lands in bucket 0, 101 in bucket 1, and anything above 1,000,000 runs off the end and gets index
// 9.
std::size_t bucket_of(std::uint64_t micros) {
  const auto* bound = std::lower_bound(kBucketBoundsMicros.begin(), kBucketBoundsMicros.end(), micros);
  return static_cast<std::size_t>(bound - kBucketBoundsMicros.begin());
}

std::uint64_t turn_micros(std::chrono::nanoseconds elapsed) {
  // duration_cast truncates, so 999 ns is 0 µs; a negative span also counts as zero.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  if (micros <= 0) return 0;
  return std::min(static_cast<std::uint64_t>(micros), kMaxTurnMicros);
}

std::vector<KindSnapshot> MetricsSnapshot::budget_violations() const {
  std::vector<KindSnapshot> out;
  std::copy_if(kinds.begin(), kinds.end(), std::back_inserter(out),
               [](const KindSnapshot& k) { return k.over_budget > 0; });
  // stable_sort keeps kind order among equal counts.
  std::stable_sort(out.begin(), out.end(),
                   [](const KindSnapshot& a, const KindSnapshot& b) { return a.over_budget > b.over_budget; });
  return out;
}

std::vector<KindSnapshot> MetricsSnapshot::exempt_costs() const {
  std::vector<KindSnapshot> out;
  std::copy_if(kinds.begin(), kinds.end(), std::back_inserter(out),
               [](const KindSnapshot& k) { return budget_exempt(k.kind) && k.turns > 0; });
  std::stable_sort(out.begin(), out.end(),
                   [](const KindSnapshot& a, const KindSnapshot& b) { return a.longest > b.longest; });
  return out;
}

namespace imp {

void ActorMetrics::record_turn(CommandKind kind, std::chrono::nanoseconds elapsed) {
  record_turn(kind, turn_micros(elapsed), elapsed);
}

void ActorMetrics::record_turn(CommandKind kind, std::uint64_t micros, std::chrono::nanoseconds elapsed) {
  // Clamped again so that a caller's larger value cannot push bits past the top in the shift
  // below.
  micros = std::min(micros, kMaxTurnMicros);
  Kind& k = kinds_[index_of(kind)];
  add(k.turns, 1);
  add(k.total_micros, micros);
  add(k.buckets[bucket_of(micros)], 1);
  raise_to(k.longest_micros, micros);
  // Judged on the nanoseconds, so 3,000,500 ns is over budget even though it records 3,000 µs,
  // which falls in bucket 3.
  if (!budget_exempt(kind) && elapsed > kTurnBudget) add(k.over_budget, 1);
  // Micros go in the high bits and the kind in the low 8, so the maximum picks the longest turn,
  // with ties going to the higher kind value. For example, 5,000 µs of kind 3 packs to 1,280,003.
  raise_to(longest_, (micros << 8) | index_of(kind));
}

void ActorMetrics::record_depths(std::uint64_t high, std::uint64_t low) {
  add(depth_samples_, 1);
  add(high_depth_sum_, high);
  raise_to(high_depth_max_, high);
  add(low_depth_sum_, low);
  raise_to(low_depth_max_, low);
}

void ActorMetrics::record_high_turn(std::uint64_t low_depth) {
  // With nothing waiting in the low queue, a high turn passes no one over.
  if (low_depth == 0) return;
  add(low_starved_turns_, 1);
  // The run is written by the actor alone, so this read-then-raise sees its own value.
  const std::uint64_t run = low_starved_run_.fetch_add(1, std::memory_order_relaxed) + 1;
  raise_to(low_starved_run_max_, run);
}

// Only the current run is reset; its maximum stays.
void ActorMetrics::record_low_turn() { low_starved_run_.store(0, std::memory_order_relaxed); }

MetricsSnapshot ActorMetrics::snapshot() const {
  MetricsSnapshot out;
  out.kinds.reserve(kCommandKinds);
  for (std::size_t i = 0; i < kCommandKinds; ++i) {
    const Kind& k = kinds_[i];
    KindSnapshot s;
    s.kind = static_cast<CommandKind>(i);
    for (std::size_t b = 0; b < kBuckets; ++b) s.buckets[b] = read(k.buckets[b]);
    s.turns = read(k.turns);
    const std::uint64_t total = read(k.total_micros);
    s.over_budget = read(k.over_budget);
    s.longest = std::chrono::microseconds(static_cast<std::int64_t>(read(k.longest_micros)));
    // Integer division drops the remainder: a total of 10 µs over 3 turns gives a mean of 3 µs.
    if (s.turns > 0) s.mean = std::chrono::microseconds(static_cast<std::int64_t>(total / s.turns));
    out.turns += s.turns;
    out.kinds.push_back(s);
  }
  const std::uint64_t packed = read(longest_);
  // Any packed value below 256 means zero micros, either from no turn or from turns of under a
  // microsecond, so `longest` stays absent.
  if (packed >= 256) {
    // The kind byte was written from a CommandKind, so it names one; the guard only
    // keeps a torn or foreign value from becoming an out-of-range enum.
    if (auto kind = kind_at(packed & 0xff)) {
      // Unpacks the kind from the low byte and the microseconds from the rest.
      out.longest = std::make_pair(*kind, std::chrono::microseconds(static_cast<std::int64_t>(packed >> 8)));
    }
  }
  out.depth_samples = read(depth_samples_);
  // Both means share one sample count, because record_depths always adds one high and one low
  // reading together.
  out.high_depth_mean = mean_of(read(high_depth_sum_), out.depth_samples);
  out.high_depth_max = read(high_depth_max_);
  out.low_depth_mean = mean_of(read(low_depth_sum_), out.depth_samples);
  out.low_depth_max = read(low_depth_max_);
  out.low_starved_turns = read(low_starved_turns_);
  out.low_starved_run_max = read(low_starved_run_max_);
  return out;
}

}  // namespace imp

}  // namespace orlith::metrics
