/*
 * Reads the system clocks for the agent: steady_clock for due times, CLOCK_REALTIME for wall time,
 * and CLOCK_BOOTTIME, which keeps counting through suspend, for time since boot. The sleeper
 * blocks the calling thread. Each accessor returns one function-local instance that every caller
 * shares.
 */
#include <time.h>

#include <thread>

#include "platform/linux/system.h"

namespace kvx::platform::os {
namespace {

std::int64_t nanoseconds_of(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

class RealClock final : public Clock {
 public:
  Instant monotonic() const override { return std::chrono::steady_clock::now(); }
  std::int64_t unix_nanoseconds() const override { return nanoseconds_of(CLOCK_REALTIME); }
  std::uint64_t boot_milliseconds() const override {
    return static_cast<std::uint64_t>(nanoseconds_of(CLOCK_BOOTTIME) / 1'000'000);
  }
};

class RealSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::milliseconds length) override { std::this_thread::sleep_for(length); }
};

}  // namespace

Sleeper& real_sleeper() {
  static RealSleeper sleeper;
  return sleeper;
}

const Clock& real_clock() {
  static const RealClock clock;
  return clock;
}

}  // namespace kvx::platform::os
