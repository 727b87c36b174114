/*
 * Keeps the rolling window of load samples the model reads. Each push first checks the time since
 * the previous push, then the sample itself, and only a push that leaves exactly 20 samples
 * returns a copy of them.
 */
#include "inference/feature_window.h"

#include <cmath>
#include <limits>

namespace kvx::inference {
namespace {

bool accepted(const observe::FeatureSample& s) {
  if (!s.present) return false;
  for (float figure : {s.cpu_percent, s.memory_percent, s.disk_latency_ms, s.disk_mib_per_s, s.disk_transfers_per_s}) {
    // -0.0 compares equal to 0 and passes.
    if (!std::isfinite(figure) || figure < 0) return false;
  }
  // Percent figures above 100 are out of range; the three disk figures have no upper bound.
  return s.cpu_percent <= 100 && s.memory_percent <= 100;
}

}  // namespace

FeatureWindow new_feature_window(Duration sample_interval) {
  // 128-bit arithmetic so a long interval cannot overflow before the cap; a 1 s interval gives a
  // 1.5 s gap.
  const unsigned __int128 interval_ns =
      static_cast<unsigned __int128>(sample_interval.seconds) * 1'000'000'000u + sample_interval.nanoseconds;
  const unsigned __int128 gap = interval_ns * 3 / 2;
  constexpr auto most = static_cast<unsigned __int128>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
  FeatureWindow window;
  window.max_gap = std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(gap < most ? gap : most));
  return window;
}

std::optional<std::vector<Figures>> feature_window_push(FeatureWindow& window, const observe::FeatureSample& sample,
                                                        platform::Instant now) {
  if (window.last_push) {
    // A clock that went backwards counts as no gap. Every push, accepted or not, restarts the gap
    // measurement.
    const auto since = now > *window.last_push ? now - *window.last_push : platform::Instant::duration::zero();
    if (since > window.max_gap) window.samples.clear();
  }
  window.last_push = now;
  if (!accepted(sample)) {
    window.samples.clear();
    return std::nullopt;
  }
  if (window.samples.size() == kWindowSamples) window.samples.pop_front();
  window.samples.push_back({sample.cpu_percent, sample.memory_percent, sample.disk_latency_ms, sample.disk_mib_per_s,
                            sample.disk_transfers_per_s});
  if (window.samples.size() < kWindowSamples) return std::nullopt;
  return std::vector<Figures>(window.samples.begin(), window.samples.end());
}

}  // namespace kvx::inference
