/*
 * Checks latency_stats, which turns probe outcomes (a duration, or empty for a failed probe) into
 * counts, a loss ratio, a median, a 95th percentile and a jitter figure in milliseconds. Failures
 * count toward loss only. The order statistics pick a sorted success by a rounded index, and no
 * success at all gives no stats.
 */
#include "flow/latency_stats.h"

#include <gtest/gtest.h>

#include <vector>

namespace kvx::flow {
namespace {

ProbeOutcome ms(std::uint64_t millis) { return Duration::from_milliseconds(millis); }
constexpr ProbeOutcome kFailed = std::nullopt;

// Loss is 1 of 4 = 0.25. The successes sort to 10, 20, 30. Jitter skips the failure, so its gaps
// are 10→30 and 30→20, averaging (20 + 10) / 2 = 15.
TEST(LatencyStats, FailuresCountButDoNotBreakTheJitterChain) {
  const std::vector<ProbeOutcome> outcomes = {ms(10), kFailed, ms(30), ms(20)};
  const auto stats = latency_stats(outcomes);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->count, 4u);
  EXPECT_EQ(stats->failed, 1u);
  EXPECT_DOUBLE_EQ(stats->loss, 0.25);
  EXPECT_DOUBLE_EQ(stats->median_ms, 20);
  EXPECT_DOUBLE_EQ(stats->p95_ms, 30);
  EXPECT_DOUBLE_EQ(stats->jitter_ms, 15);
}

// Duration{1, 500'000} is 1 s plus 500,000 ns, which is 1000.5 ms. A single success has no gap, so
// jitter is 0.
TEST(LatencyStats, OneSuccessIsItsOwnMedianAndPercentile) {
  const std::vector<ProbeOutcome> outcomes = {kFailed, ProbeOutcome(Duration{1, 500'000}), kFailed};
  const auto stats = latency_stats(outcomes);
  ASSERT_TRUE(stats);
  EXPECT_DOUBLE_EQ(stats->median_ms, 1000.5);
  EXPECT_DOUBLE_EQ(stats->p95_ms, 1000.5);
  EXPECT_DOUBLE_EQ(stats->jitter_ms, 0);
  EXPECT_DOUBLE_EQ(stats->loss, 2.0 / 3.0);
}

TEST(LatencyStats, OrderStatisticsRoundTheirIndexHalfAwayFromZero) {
  // Two successes: index round(0.5) = 1, the larger. Twenty: round(18.05) = 18.
  const std::vector<ProbeOutcome> two = {ms(50), ms(40)};
  EXPECT_DOUBLE_EQ(latency_stats(two)->median_ms, 50);
  std::vector<ProbeOutcome> twenty;
  // The figures are pushed in falling order, so the expected results hold only if the successes
  // are sorted first.
  for (std::uint64_t i = 20; i >= 1; --i) twenty.push_back(ms(i));
  EXPECT_DOUBLE_EQ(latency_stats(twenty)->p95_ms, 19);
  EXPECT_DOUBLE_EQ(latency_stats(twenty)->median_ms, 11);  // index round(9.5) = 10
}

TEST(LatencyStats, NoSuccessGivesNothing) {
  const std::vector<ProbeOutcome> failed = {kFailed, kFailed};
  EXPECT_FALSE(latency_stats(failed));
  EXPECT_FALSE(latency_stats({}));
}

}  // namespace
}  // namespace kvx::flow
