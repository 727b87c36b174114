#pragma once
// Durations of whole seconds plus nanoseconds, wide enough for any millisecond setting.
#include <chrono>
#include <cstdint>
#include <thread>

namespace kvx {

struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  static Duration from_milliseconds(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
  }
  // Negative lengths count as zero.
  static Duration from_nanoseconds(std::chrono::nanoseconds ns) {
    const auto count = ns.count() < 0 ? 0 : static_cast<std::uint64_t>(ns.count());
    return {count / 1'000'000'000, static_cast<std::uint32_t>(count % 1'000'000'000)};
  }
  double as_seconds() const { return static_cast<double>(seconds) + nanoseconds / 1e9; }
  bool is_zero() const { return seconds == 0 && nanoseconds == 0; }
  bool operator==(const Duration&) const = default;
};

// The instant after a duration, staying at the end of time rather than wrapping.
inline std::chrono::steady_clock::time_point add_saturating(std::chrono::steady_clock::time_point t, Duration d) {
  using clock = std::chrono::steady_clock;
  const auto headroom = std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max() - t).count();
  if (d.seconds >= static_cast<std::uint64_t>(headroom)) return clock::time_point::max();
  return t + std::chrono::seconds(d.seconds) + std::chrono::nanoseconds(d.nanoseconds);
}

// Sleeps in steps short enough for the clock's range.
inline void sleep_for(Duration d) {
  constexpr std::uint64_t step = 86'400;
  std::uint64_t left = d.seconds;
  while (left > 0) {
    const auto now = left < step ? left : step;
    std::this_thread::sleep_for(std::chrono::seconds(now));
    left -= now;
  }
  std::this_thread::sleep_for(std::chrono::nanoseconds(d.nanoseconds));
}

}  // namespace kvx
