/*
 * Tests choose_sample_interval, which stretches a base interval when the process's own usage
 * between two measurements goes over an optional limit, and otherwise returns the base.
 */
#include "main/self_limit.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace kvx::main_cmd {
namespace {

using namespace std::chrono_literals;

// Use is (now minus reference) over the 30 s elapsed, and the factor is use divided by the limit,
// capped at 10: 25/10 gives 2.5, while 200/10 gives 20 and is capped to 10. A zero limit with any
// use gives 10.
TEST(SelfLimit, StretchesTheIntervalByUseOverTheLimitAtMostTenfold) {
  struct Case {
    std::optional<double> limit;
    double used_percent;
    std::optional<double> want_factor;  // nothing: the base interval
  } cases[] = {
      {10.0, 25.0, 2.5},
      {10.0, 200.0, 10.0},
      {10.0, 10.0, std::nullopt},
      {10.0, 5.0, std::nullopt},
      {std::nullopt, 200.0, std::nullopt},
      {0.0, 0.5, 10.0},
      {0.0, 0.0, std::nullopt},
  };
  test::FakeClock clock;
  const Duration base{30, 0};
  for (const auto& c : cases) {
    const OwnUse reference{100.0, clock.monotonic()};
    // used_percent of 30 s is added to the counter, so 25% adds 7.5.
    const OwnUse now{100.0 + c.used_percent / 100 * 30, clock.monotonic() + 30s};
    const Duration got = choose_sample_interval(base, reference, now, c.limit);
    const double want = 30 * c.want_factor.value_or(1.0);
    EXPECT_NEAR(got.as_seconds(), want, 1e-6) << c.used_percent << "% against " << c.limit.value_or(-1);
  }
}

// A missing measurement on either side, or no elapsed time, gives the base unchanged.
TEST(SelfLimit, NeedsBothMeasurementsAndElapsedTime) {
  test::FakeClock clock;
  const Duration base{30, 0};
  const auto t = clock.monotonic();
  EXPECT_EQ(choose_sample_interval(base, {std::nullopt, t}, {50.0, t + 30s}, 10.0), base);
  EXPECT_EQ(choose_sample_interval(base, {1.0, t}, {std::nullopt, t + 30s}, 10.0), base);
  EXPECT_EQ(choose_sample_interval(base, {1.0, t}, {50.0, t}, 10.0), base);
}

}  // namespace
}  // namespace kvx::main_cmd
