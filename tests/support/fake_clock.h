#pragma once
#include <functional>

#include "platform/clock.h"
#include "platform/service_manager.h"

namespace kvx::test {

// A clock that moves only when the test moves it.
class FakeClock final : public platform::Clock {
 public:
  platform::Instant monotonic() const override { return platform::Instant{} + monotonic_; }
  std::int64_t unix_nanoseconds() const override { return unix_ns_; }
  std::uint64_t boot_milliseconds() const override { return boot_ms_; }

  void advance(std::chrono::nanoseconds d) {
    monotonic_ += d;
    unix_ns_ += d.count();
    boot_ms_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  void set_unix_seconds(std::int64_t s) { unix_ns_ = s * 1'000'000'000; }

 private:
  std::chrono::nanoseconds monotonic_{std::chrono::hours(1)};
  std::int64_t unix_ns_ = 1'797'000'000LL * 1'000'000'000;
  std::uint64_t boot_ms_ = 3'600'000;
};

}  // namespace kvx::test

namespace kvx::test {

// A sleeper whose sleeps move the fake clock; it counts them.
class FakeSleeper final : public platform::Sleeper {
 public:
  explicit FakeSleeper(FakeClock& clock) : clock_(clock) {}
  void sleep(std::chrono::milliseconds length) override {
    clock_.advance(length);
    ++sleeps;
    if (on_sleep) on_sleep();
  }
  int sleeps = 0;
  std::function<void()> on_sleep;

 private:
  FakeClock& clock_;
};

}  // namespace kvx::test
