#pragma once
#include <chrono>
#include <cstdint>

namespace kvx::platform {

using Instant = std::chrono::steady_clock::time_point;

// The clocks the agent reads; injected so tests can set the time.
class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic instant for due times and durations.
  virtual Instant monotonic() const = 0;
  // The system's precise wall clock, nanoseconds since 1970-01-01 UTC.
  virtual std::int64_t unix_nanoseconds() const = 0;
  // Milliseconds since boot.
  virtual std::uint64_t boot_milliseconds() const = 0;
};

// Offset between 1601-01-01 and 1970-01-01 in 100 ns units, for the FILETIME computations.
inline constexpr std::uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;

}  // namespace kvx::platform
