// The open option that says what to do with a stored recorded_at ahead of the wall
// clock. The clock floor is taken from the newest stored stamp, so a far-future stamp
// (a host whose clock once ran ahead) would pin every later write after it for good;
// opening refuses such a file unless the caller says otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace orlith::connection {

class FutureStamps {
 public:
  enum class Mode : std::uint8_t {
    Default,  // tolerate stamps up to kDefaultTolerance ahead
    Within,   // tolerate up to the caller's span; zero refuses any stamp ahead
    Allow,    // no check
  };

  static constexpr std::chrono::microseconds kDefaultTolerance = std::chrono::seconds(86'400);

  FutureStamps() = default;  // Default
  static FutureStamps defaults() { return FutureStamps(Mode::Default, kDefaultTolerance); }
  static FutureStamps within(std::chrono::microseconds tolerance) { return FutureStamps(Mode::Within, tolerance); }
  static FutureStamps allow() { return FutureStamps(Mode::Allow, std::chrono::microseconds{0}); }

  Mode mode() const { return mode_; }
  // The span a stored stamp may lie ahead of the wall clock; nothing under Allow.
  std::optional<std::chrono::microseconds> tolerance() const {
    if (mode_ == Mode::Allow) return std::nullopt;
    return tolerance_;
  }

  bool operator==(const FutureStamps&) const = default;

 private:
  FutureStamps(Mode mode, std::chrono::microseconds tolerance) : mode_(mode), tolerance_(tolerance) {}

  Mode mode_ = Mode::Default;
  std::chrono::microseconds tolerance_ = kDefaultTolerance;
};

}  // namespace orlith::connection
