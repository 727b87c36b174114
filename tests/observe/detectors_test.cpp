/*
 * Tests four detectors, each a plain struct that a free push function updates one reading at a
 * time, returning a value only when the detector fires. Baseline stays silent through a warm-up of
 * ten values, then returns the z-score of each new value against its running mean and variance.
 * SustainedWindow fires once when a run of qualifying readings reaches its length, then waits for
 * a non-qualifying reading before it can fire again. MemoryGrowthWindow keeps the last twenty
 * values with their times and returns a growth rate in MiB per hour, and ProcessCpuWindow turns
 * cumulative processor seconds into per-tick load percentages and reports their mean over twenty
 * ticks.
 */
#include "observe/detectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kvx::observe {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Ten warm-up values whose plain mean is 50 and variance 100.
std::vector<double> alternating_40_60() { return {40, 60, 40, 60, 40, 60, 40, 60, 40, 60}; }

// Appends one value to a warm-up.
std::vector<double> then(std::vector<double> values, double last) {
  values.push_back(last);
  return values;
}

// Each case feeds ten warm-up values, expecting nothing, then checks the z of the eleventh.
TEST(Baseline, WarmUpGivesNothingThenZAgainstEarlierValues) {
  struct Case {
    std::string name;
    std::vector<double> values;
    double z;  // of the last value; every earlier value is still in the warm-up
    double tolerance;
  };
  // The spread cases match z = (x − mean) / sqrt(variance) with the state left by the warm-up: (52
  // − 46.856) / sqrt(90.115) ≈ 0.5419. With a zero spread the expected z is 1e9 rather than an
  // infinite value.
  const std::vector<Case> cases = {
      {"flat warm-up makes a tiny change an anomaly", then(std::vector<double>(10, 50.0), 51.0), 1e9, 1.0},
      {"usual value after a spread", then(alternating_40_60(), 52.0), 0.5419, 0.0001},
      {"unusual value after a spread", then(alternating_40_60(), 90.0), 4.5449, 0.0001},
      {"below the mean gives a negative z", then(alternating_40_60(), 20.0), -2.8291, 0.0001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Baseline b = new_anomaly_baseline();
    for (std::size_t i = 0; i + 1 < c.values.size(); ++i) EXPECT_EQ(baseline_update(b, c.values[i]), std::nullopt);
    const auto z = baseline_update(b, c.values.back());
    ASSERT_TRUE(z.has_value());
    EXPECT_NEAR(*z, c.z, c.tolerance);
  }
}

// The warm-up leaves mean 46.856 and variance 90.115, not the plain 50 and 100, so the values are
// not weighted equally.
TEST(Baseline, AlternatingWarmUpLeavesItsMeanAndVariance) {
  Baseline b = new_anomaly_baseline();
  for (double x : alternating_40_60()) baseline_update(b, x);
  EXPECT_NEAR(b.mean, 46.856, 0.001);
  EXPECT_NEAR(b.variance, 90.115, 0.001);
  EXPECT_EQ(b.count, 10u);
}

TEST(Baseline, CountSaturates) {
  Baseline b = new_anomaly_baseline();
  // One below the maximum: the first update reaches it, the second must not wrap to zero.
  b.count = std::numeric_limits<std::uint32_t>::max() - 1;
  baseline_update(b, 1.0);
  baseline_update(b, 1.0);
  EXPECT_EQ(b.count, std::numeric_limits<std::uint32_t>::max());
}

// A run of `times` pushes of the same reading: all but the last give nothing, the last gives `last`.
struct Pushes {
  bool present;
  double value;
  int times;
  std::optional<double> last;
};

// Each case pushes groups of equal readings, expecting a result only on the last push of a group
// that names one.
TEST(SustainedWindow, FiresOncePerRunAndReArms) {
  struct Case {
    std::string name;
    std::function<SustainedWindow()> make;
    std::vector<Pushes> pushes;
  };
  // GPU: runs of 20 at 95 or more, 94.9 re-arms, and after firing a higher reading still gives
  // nothing. Temperature: runs of three at 90 or more, returning their mean, (90 + 91 + 95) / 3 =
  // 92. Latency: runs of five at 300 or more, while 299.9 never fires. An absent reading, NaN or
  // infinity breaks a run.
  const std::vector<Case> cases = {
      {"gpu: an absent reading breaks a run of 19",
       new_gpu_window,
       {{true, 96, 19, std::nullopt}, {false, 96, 1, std::nullopt}, {true, 96, 19, std::nullopt}}},
      {"gpu: fires on the 20th, slides without firing, re-arms below the threshold",
       new_gpu_window,
       {{true, 96, 20, 96.0}, {true, 99, 1, std::nullopt}, {true, 94.9, 1, std::nullopt}, {true, 95, 20, 95.0}}},
      {"temperature: 90 exactly qualifies",
       new_temperature_window,
       {{true, 90, 1, std::nullopt}, {true, 91, 1, std::nullopt}, {true, 95, 1, 92.0}}},
      {"temperature: NaN breaks a run",
       new_temperature_window,
       {{true, 90, 2, std::nullopt},
        {true, kNaN, 1, std::nullopt},
        {true, 90, 2, std::nullopt},
        {true, 90, 1, 90.0}}},
      {"latency: infinity breaks a run",
       new_latency_window,
       {{true, 300, 4, std::nullopt}, {true, kInf, 1, std::nullopt}, {true, 300, 5, 300.0}}},
      {"latency: just below the threshold never fires", new_latency_window, {{true, 299.9, 10, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SustainedWindow w = c.make();
    for (std::size_t g = 0; g < c.pushes.size(); ++g) {
      const auto& p = c.pushes[g];
      for (int i = 1; i <= p.times; ++i) {
        SCOPED_TRACE("group " + std::to_string(g) + " push " + std::to_string(i));
        const auto result = sustained_window_push(w, p.present, p.value);
        // Only the last push of a group may return a value, and only the one the case names.
        EXPECT_EQ(result, i == p.times ? p.last : std::nullopt);
      }
    }
  }
}

// Twenty values from first, rising by step each tick.
std::vector<double> linear(double first, double step) {
  std::vector<double> values;
  for (int i = 0; i < 20; ++i) values.push_back(first + step * i);
  return values;
}

// Appends b to a; used to put older values in front that must slide out.
std::vector<double> concat(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 20 values rising 100 MiB per step except on the steps listed as flat.
std::vector<double> rising_except(const std::vector<int>& flat_steps) {
  std::vector<double> values{100.0};
  for (int step = 0; step < 19; ++step) {
    const bool flat = std::find(flat_steps.begin(), flat_steps.end(), step) != flat_steps.end();
    values.push_back(values.back() + (flat ? 0.0 : 100.0));
  }
  return values;
}

TEST(MemoryGrowthWindow, RateOverTheLastTwentyValues) {
  struct Case {
    std::string name;
    std::vector<double> values;
    double seconds_apart;  // the ticks' times are 1000 + i * seconds_apart
    std::optional<double> rate;  // of the last push; every earlier push gives nothing
  };
  // At 10 MiB per tick 30 s apart: 190 MiB over 570 s is 1200 MiB per hour. The 15-of-19 value
  // matches the least-squares slope per tick, 50700 / 665 ≈ 76.24 MiB, times 19 ticks over the 570
  // s span times 3600; the end-to-end difference would give about 9473.7. The rules shown: at
  // least 15 rising steps, growth above a quarter of the first value (taken as at least 1 MiB), a
  // rate above 100 MiB per hour, and a span above zero.
  const std::vector<Case> cases = {
      {"10 MiB per tick at 30 s", linear(100, 10), 30.0, 1200.0},
      {"the time between ticks sets the rate", linear(100, 10), 1.0, 36000.0},
      {"old values slide out", concat(std::vector<double>(5, 1000.0), linear(100, 10)), 30.0, 1200.0},
      {"a rate of exactly 100 MiB per hour is not above it", linear(1, 1), 36.0, std::nullopt},
      {"15 of 19 steps rising holds", rising_except({2, 6, 10, 14}), 30.0, 9148.872180451126},
      {"14 of 19 steps rising never holds", rising_except({2, 6, 10, 14, 18}), 30.0, std::nullopt},
      {"growth from below 1 MiB is taken against 1 MiB", linear(0.4, 0.2 / 19), 0.1, std::nullopt},
      {"enough growth from below 1 MiB", linear(0.4, 0.3 / 19), 0.1, 0.3 / 19 * 36000.0},
      {"growth of exactly a quarter is not above it", linear(76, 1), 1.0, std::nullopt},
      {"ticks a millisecond apart give a large but finite rate", linear(100, 10), 0.001, 3.6e7},
      {"ticks with no time between them give no rate", linear(100, 10), 0.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryGrowthWindow w;
    // Tick i happens at 1000 + i × seconds_apart seconds.
    const auto at = [&](std::size_t i) { return 1000.0 + static_cast<double>(i) * c.seconds_apart; };
    for (std::size_t i = 0; i + 1 < c.values.size(); ++i) {
      EXPECT_EQ(memory_growth_push(w, c.values[i], at(i)), std::nullopt);
    }
    const auto rate = memory_growth_push(w, c.values.back(), at(c.values.size() - 1));
    ASSERT_EQ(rate.has_value(), c.rate.has_value());
    if (rate) {
      // The tolerance scales with the expected rate, since rates here range up to 3.6e7.
      EXPECT_NEAR(*rate, *c.rate, 1e-9 * *c.rate);
    }
  }
}

// A late tick stretches the window's span: the rate is over the time the 20 values really took.
TEST(MemoryGrowthWindow, RateUsesTheWindowsMeasuredSpan) {
  MemoryGrowthWindow w;
  const auto values = linear(100, 10);
  // Ticks at 0, 30, …, 540 s; the last push below is at 1140 s, so 190 MiB over 1140 s gives 600
  // MiB per hour.
  for (int i = 0; i < 19; ++i) memory_growth_push(w, values[i], 30.0 * i);
  EXPECT_EQ(memory_growth_push(w, values[19], 30.0 * 18 + 30.0 * 20), 600.0);
}

TEST(MemoryGrowthWindow, IgnoresNegativeAndNonFiniteValues) {
  MemoryGrowthWindow w;
  const auto values = linear(100, 10);
  for (int i = 0; i < 19; ++i) memory_growth_push(w, values[i], 30.0 * i);
  // Negative and non-finite values are dropped, and so are their times: neither list grows, and
  // the 1e6 s time is not kept as the window's end.
  for (double bad : {-1.0, kNaN, kInf, -kInf}) {
    EXPECT_EQ(memory_growth_push(w, bad, 1e6), std::nullopt);
    EXPECT_EQ(w.values.size(), 19u);
    EXPECT_EQ(w.seconds.size(), 19u);
  }
  // The next good value completes the window as if the bad pushes never happened: 1200 MiB per
  // hour.
  EXPECT_EQ(memory_growth_push(w, values[19], 30.0 * 19), 1200.0);
}

TEST(MemoryGrowthWindow, NegativeZeroCountsAsZero) {
  MemoryGrowthWindow w;
  // -0.0 compares equal to zero, so it is not dropped as negative.
  memory_growth_push(w, -0.0, 30.0);
  EXPECT_EQ(w.values.size(), 1u);
}

// Each tick's load is the change in processor seconds over 30 wall seconds; the window reports its
// mean once per run of twenty loads at or above its threshold.
TEST(ProcessCpuWindow, ReportsOncePerUnbrokenRunOfTwenty) {
  constexpr double kWall = 30.0;
  struct Loads {
    double percent;
    int times;
    std::optional<double> last;  // of the last push of the group; earlier pushes give nothing
  };
  const std::vector<Loads> groups = {
      {95, 20, 95.0},           // the 21st sighting, counting the one that made the window
      {95, 1, std::nullopt},    // still the same episode
      {89.9, 1, std::nullopt},  // re-arms without a finding
      {95, 19, std::nullopt},   // 89.9 is still among the 20
      {95, 1, 95.0},
  };
  double cpu_seconds = 1000.0;
  // Starts from 1000 processor seconds, so only the difference between ticks matters.
  ProcessCpuWindow w = new_process_cpu_window(cpu_seconds);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (int i = 1; i <= groups[g].times; ++i) {
      SCOPED_TRACE("group " + std::to_string(g) + " push " + std::to_string(i));
      // Adds percent × 30 / 100 seconds per tick, 28.5 s for a 95% tick.
      cpu_seconds += groups[g].percent * kWall / 100.0;
      const auto mean = process_cpu_push(w, cpu_seconds, kWall);
      ASSERT_EQ(mean.has_value(), i == groups[g].times && groups[g].last.has_value());
      if (mean) {
        EXPECT_NEAR(*mean, *groups[g].last, 1e-9);
      }
    }
  }
}

// Checks the load stored for a single tick and that previous_cpu_seconds moves to the new reading.
TEST(ProcessCpuWindow, LoadOfOneTick) {
  struct Case {
    std::string name;
    double previous, cpu_seconds, wall, percent;
  };
  // (40 − 10) / 30 × 100 = 100. Processor time going down, or wall time of zero, is stored as 0
  // rather than a negative or infinite load.
  const std::vector<Case> cases = {
      {"one core fully busy", 10.0, 40.0, 30.0, 100.0},
      {"processor time went down (reused pid)", 100.0, 50.0, 30.0, 0.0},
      {"clock did not advance", 0.0, 30.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessCpuWindow w = new_process_cpu_window(c.previous);
    EXPECT_EQ(process_cpu_push(w, c.cpu_seconds, c.wall), std::nullopt);
    ASSERT_EQ(w.values.size(), 1u);
    EXPECT_EQ(w.values.back(), c.percent);
    EXPECT_EQ(w.previous_cpu_seconds, c.cpu_seconds);
  }
}

}  // namespace
}  // namespace kvx::observe
