// The write actor's loop, its turns and the bodies of the commands it runs, and the
// thread that carries it.
#include "connection/actor.h"

#include <exception>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "integrity/rebuild.h"
#include "vector/model.h"
#include "vector/registry.h"

namespace orlith::connection {

namespace interim_metrics {

namespace {

void raise_to(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
  std::uint64_t seen = counter.load(std::memory_order_relaxed);
  while (seen < value && !counter.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

std::uint64_t turn_micros(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0) return 0;
  auto micros = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  return micros > kMaxTurnMicros ? kMaxTurnMicros : micros;
}

void ActorMetrics::record_turn(CommandKind kind, std::uint64_t, std::chrono::nanoseconds) {
  turns_[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
}

void ActorMetrics::record_depths(std::uint64_t high, std::uint64_t low) {
  depth_samples_.fetch_add(1, std::memory_order_relaxed);
  raise_to(high_depth_max_, high);
  raise_to(low_depth_max_, low);
}

void ActorMetrics::record_high_turn(std::uint64_t low_depth) {
  if (low_depth == 0) return;
  low_starved_turns_.fetch_add(1, std::memory_order_relaxed);
  raise_to(low_starved_run_max_, low_starved_run_.fetch_add(1, std::memory_order_relaxed) + 1);
}

void ActorMetrics::record_low_turn() { low_starved_run_.store(0, std::memory_order_relaxed); }

MetricsSnapshot ActorMetrics::snapshot() const {
  MetricsSnapshot out;
  for (std::size_t i = 0; i < kCommandKinds; ++i) {
    auto turns = turns_[i].load(std::memory_order_relaxed);
    out.kinds.push_back(KindSnapshot{static_cast<CommandKind>(i), turns});
    out.turns += turns;
  }
  out.depth_samples = depth_samples_.load(std::memory_order_relaxed);
  out.high_depth_max = high_depth_max_.load(std::memory_order_relaxed);
  out.low_depth_max = low_depth_max_.load(std::memory_order_relaxed);
  out.low_starved_turns = low_starved_turns_.load(std::memory_order_relaxed);
  out.low_starved_run_max = low_starved_run_max_.load(std::memory_order_relaxed);
  return out;
}

}  // namespace interim_metrics

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr std::string_view kOptimize = "PRAGMA optimize;";
constexpr std::string_view kAnalyze = "ANALYZE;";
constexpr std::string_view kRebuildFts = "INSERT INTO concepts_fts (concepts_fts) VALUES ('rebuild');";

Result<void> run_statement(sqlite::Connection& writer, std::string_view sql) {
  if (auto r = writer.execute(sql); !r) return std::unexpected(DbError::engine(r.error()));
  return {};
}

Result<void> register_model(sqlite::Connection& writer, const std::string& name, std::size_t dim) {
  // The handle sends only validated names; checking again costs nothing and keeps the
  // model's table name from ever being formed out of an unchecked text.
  auto model = vector::model::ModelName::make(name);
  if (!model) return std::unexpected(model.error());
  return vector::registry::register_model(writer, *model, dim);
}

}  // namespace

CommandKind kind_of(const HighPriCommand& command) {
  return std::visit(Overloaded{
                        [](const high_pri::RebuildCurrent&) { return CommandKind::RebuildCurrent; },
                        [](const high_pri::RegisterModel&) { return CommandKind::RegisterModel; },
                        [](const high_pri::Checkpoint&) { return CommandKind::Checkpoint; },
                        [](const high_pri::Shutdown&) { return CommandKind::Shutdown; },
                    },
                    command);
}

CommandKind kind_of(const LowPriCommand& command) {
  return std::visit(Overloaded{
                        [](const low_pri::RebuildFts&) { return CommandKind::RebuildFts; },
                        [](const low_pri::Maintenance& m) {
                          return m.optimize ? CommandKind::Optimize : CommandKind::Analyze;
                        },
                    },
                    command);
}

void Turn::record(bool succeeded) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
  shared_->metrics.record_turn(kind_, interim_metrics::turn_micros(elapsed), elapsed);
  if (succeeded) shared_->counters.count_committed_turn();
}

bool execute(HighPriCommand command, sqlite::Connection& writer, util::clock::Clock&, Turn turn) {
  return std::visit(
      Overloaded{
          [&](high_pri::RebuildCurrent& c) {
            std::move(turn).answer(c.reply, integrity::rebuild::rebuild_current(writer));
            return false;
          },
          [&](high_pri::RegisterModel& c) {
            std::move(turn).answer(c.reply, register_model(writer, c.model, c.dim));
            return false;
          },
          [&](high_pri::Checkpoint& c) {
            std::move(turn).answer(c.reply, run_checkpoint(writer));
            return false;
          },
          [&](high_pri::Shutdown& c) {
            std::move(turn).answer(c.reply, Result<void>{});
            return true;
          },
      },
      command);
}

bool execute(LowPriCommand command, sqlite::Connection& writer, util::clock::Clock&, Turn turn) {
  std::visit(Overloaded{
                 [&](low_pri::RebuildFts& c) { std::move(turn).answer(c.reply, run_statement(writer, kRebuildFts)); },
                 [&](low_pri::Maintenance& c) {
                   std::move(turn).answer(c.reply, run_statement(writer, c.optimize ? kOptimize : kAnalyze));
                 },
             },
             command);
  return false;
}

void run_writer_actor(sqlite::Connection writer, std::shared_ptr<util::clock::Clock> clock, CommandReceiver receiver,
                      std::shared_ptr<ActorShared> shared) {
  // Locals are released in reverse order of declaration: the shared record first, then
  // the receiver, the clock and last the connection the commands ran on.
  sqlite::Connection conn = std::move(writer);
  std::shared_ptr<util::clock::Clock> own_clock = std::move(clock);
  CommandReceiver rx = std::move(receiver);
  std::shared_ptr<ActorShared> record = std::move(shared);

  for (;;) {
    auto [high_depth, low_depth] = rx.depths();
    record->metrics.record_depths(high_depth, low_depth);
    auto next = rx.next();
    if (!next) return;
    bool stop = false;
    if (auto* high = std::get_if<HighPriCommand>(&*next)) {
      record->metrics.record_high_turn(low_depth);
      Turn turn = Turn::start(kind_of(*high), *record);
      stop = execute(std::move(*high), conn, *own_clock, turn);
    } else {
      auto& low = std::get<LowPriCommand>(*next);
      record->metrics.record_low_turn();
      Turn turn = Turn::start(kind_of(low), *record);
      stop = execute(std::move(low), conn, *own_clock, turn);
    }
    if (stop) return;
  }
}

WriterTask WriterTask::spawn(std::function<void()> body) {
  auto failure = std::make_shared<std::optional<std::string>>();
  std::thread thread([body = std::move(body), failure]() {
    try {
      body();
    } catch (const std::exception& e) {
      *failure = fmt::format("the actor stopped on an internal failure: {}", e.what());
    } catch (...) {
      *failure = "the actor stopped on an internal failure";
    }
  });
  return WriterTask(std::move(thread), std::move(failure));
}

WriterTask& WriterTask::operator=(WriterTask&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    failure_ = std::move(other.failure_);
  }
  return *this;
}

WriterTask::~WriterTask() {
  if (thread_.joinable()) thread_.detach();
}

std::optional<std::string> WriterTask::join() {
  if (thread_.joinable()) thread_.join();
  return failure_ ? *failure_ : std::nullopt;
}

Result<void> writer_exit(const std::optional<std::string>& failure) {
  if (!failure) return {};
  return std::unexpected(DbError::writer_stopped(fmt::format("the write actor did not exit cleanly: {}", *failure)));
}

}  // namespace orlith::connection
