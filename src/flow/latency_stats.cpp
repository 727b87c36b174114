/*
 * Reduces probe outcomes to loss, jitter, median and 95th percentile in milliseconds, or nothing
 * when no probe succeeded.
 */
#include "flow/latency_stats.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kvx::flow {
namespace {

// The order statistic at round(q x (n - 1)), halves away from zero.
double at_quantile(const std::vector<double>& sorted, double q) {
  // For 20 times and q = 0.95, 0.95 x 19 = 18.05 rounds to index 18; for 4 times the median sits
  // at 0.5 x 3 = 1.5, rounded to index 2.
  const auto index = static_cast<std::size_t>(std::round(q * static_cast<double>(sorted.size() - 1)));
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

std::optional<LatencyStats> latency_stats(std::span<const ProbeOutcome> outcomes) {
  std::vector<double> times;
  for (const auto& outcome : outcomes) {
    if (outcome) times.push_back(outcome->as_seconds() * 1000.0);
  }
  if (times.empty()) return std::nullopt;

  LatencyStats stats;
  double differences = 0;
  // Taken before the sort, since jitter compares successes in the order the probes ran.
  for (std::size_t i = 1; i < times.size(); ++i) differences += std::abs(times[i] - times[i - 1]);
  stats.jitter_ms = times.size() == 1 ? 0.0 : differences / static_cast<double>(times.size() - 1);

  std::sort(times.begin(), times.end());
  stats.median_ms = at_quantile(times, 0.5);
  stats.p95_ms = at_quantile(times, 0.95);
  stats.count = outcomes.size();
  stats.failed = outcomes.size() - times.size();
  // count is never 0 here, because at least one probe succeeded.
  stats.loss = static_cast<double>(stats.failed) / static_cast<double>(stats.count);
  return stats;
}

}  // namespace kvx::flow
