/*
 * Feeds one value per tick into small detectors that keep their own state between calls. There is
 * an exponentially weighted baseline that scores each value against the values before it, a run of
 * values at or above a threshold, and 20-value rings per process for memory growth and processor
 * load. Every push updates the state first and returns a value only on the push that reports.
 */
#include "observe/detectors.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kvx::observe {
namespace {

// Oldest to newest from -0.0, so the result does not depend on how the ring is stored.
template <typename Values>
double sum_in_order(const Values& values) {
  double sum = -0.0;
  for (std::size_t i = 0; i < values.size(); ++i) sum += values[i];
  return sum;
}

SustainedWindow sustained_window(double threshold, std::uint64_t required) {
  SustainedWindow w;
  w.threshold = threshold;
  w.required = required;
  return w;
}

}  // namespace

// While filling, the slot after the newest is written; once full, the oldest slot at first_ is
// overwritten and first_ moves on, so index 0 stays the oldest.
void RecentValues::push(double x) {
  if (count_ < kProcessWindowLength) {
    values_[(first_ + count_) % kProcessWindowLength] = x;
    ++count_;
  } else {
    values_[first_] = x;
    first_ = static_cast<std::uint8_t>((first_ + 1u) % kProcessWindowLength);
  }
}

Baseline new_anomaly_baseline() { return Baseline{}; }
SustainedWindow new_gpu_window() { return sustained_window(kGpuSaturatedPercent, kGpuSaturatedTicks); }
SustainedWindow new_temperature_window() { return sustained_window(kOverheatingCelsius, kOverheatingTicks); }
SustainedWindow new_latency_window() { return sustained_window(kSlowNetworkMs, kSlowNetworkTicks); }

ProcessCpuWindow new_process_cpu_window(double cpu_seconds) {
  ProcessCpuWindow w;
  w.previous_cpu_seconds = cpu_seconds;
  return w;
}

std::optional<double> baseline_update(Baseline& b, double x) {
  std::optional<double> z;
  // The spread's floor makes any change after a perfectly flat warm-up an anomaly.
  if (b.count >= b.warm_up) z = (x - b.mean) / std::max(std::sqrt(b.variance), 1e-9);
  // The z is taken before the update, so with warm_up 10 it starts at the eleventh value. The
  // first value only sets the mean; from mean 10, variance 0 and x 20, the mean becomes 11 and the
  // variance (0 + 1 × 10) × 0.9 = 9.
  if (b.count == 0) {
    b.mean = x;
  } else {
    const double d = x - b.mean;
    const double step = b.smoothing * d;
    b.mean = b.mean + step;
    b.variance = (b.variance + step * d) * (1.0 - b.smoothing);
  }
  if (b.count != std::numeric_limits<std::uint32_t>::max()) ++b.count;
  return z;
}

std::optional<double> sustained_window_push(SustainedWindow& w, bool present, double x) {
  // The negated comparison also rejects NaN; any break ends the run and re-arms the detector.
  if (!present || !std::isfinite(x) || !(x >= w.threshold)) {
    w.values.clear();
    w.fired = false;
    return std::nullopt;
  }
  // Only the last `required` values are kept. With temperature's 3, the values 91, 92, 93 fire
  // with 92; a further 94 drops 91 and returns nothing because the run already fired.
  if (w.required != 0 && w.values.size() == w.required) w.values.pop_front();
  w.values.push_back(x);
  if (w.values.size() < w.required || w.fired) return std::nullopt;
  w.fired = true;
  return sum_in_order(w.values) / static_cast<double>(w.required);
}

std::optional<double> memory_growth_push(MemoryGrowthWindow& w, double m, double at_seconds) {
  if (!std::isfinite(m) || m < 0.0) return std::nullopt;
  w.values.push(m);
  w.seconds.push(at_seconds);
  if (w.values.size() < kProcessWindowLength) return std::nullopt;

  const auto& v = w.values;
  const double mean = sum_in_order(v) / 20.0;
  double covariance = 0.0;
  // The covariance against the index centred at 9.5, divided by 665, is the least-squares slope
  // per tick; rising counts how many of the 19 neighbouring pairs increase.
  int rising = 0;
  for (std::size_t i = 0; i < kProcessWindowLength; ++i) {
    covariance += (v[i] - mean) * (static_cast<double>(i) - 9.5);
    if (i + 1 < kProcessWindowLength && v[i + 1] > v[i]) ++rising;
  }
  const double slope = covariance / 665.0;  // sum of (i - 9.5)^2 over 0..19, exact
  // The measured time per tick: the configured interval may be zero or stretched by the agent's
  // own processor limit, and a window spanning no time has no rate.
  const double seconds_per_tick = (w.seconds[kProcessWindowLength - 1] - w.seconds[0]) / 19.0;
  if (!(seconds_per_tick > 0.0)) return std::nullopt;
  const double rate = slope * 3600.0 / seconds_per_tick;
  if (!std::isfinite(rate)) return std::nullopt;
  const double growth = (v[19] - v[0]) / std::max(v[0], 1.0);
  // 4 × rising ≥ 57 holds from 15 rising pairs of 19; growth compares the newest value with the
  // oldest, floored at 1 MiB, so going from 200 to 260 MiB gives 0.3.
  if (rate > 100.0 && 4 * rising >= 57 && growth > 0.25) return rate;
  return std::nullopt;
}

std::optional<double> process_cpu_push(ProcessCpuWindow& w, double cpu_seconds, double wall_seconds) {
  // Percent of one core: 2 processor seconds over 1 wall second is 200; a falling counter counts
  // as 0, and a zero wall time gives 0.
  const double p =
      wall_seconds > 0.0 ? std::max(cpu_seconds - w.previous_cpu_seconds, 0.0) * 100.0 / wall_seconds : 0.0;
  w.previous_cpu_seconds = cpu_seconds;
  w.values.push(p);
  // reported is cleared until the ring is full and whenever any of the 20 loads is below the busy
  // threshold, so each unbroken busy run gives one finding.
  if (w.values.size() < kProcessWindowLength) {
    w.reported = false;
    return std::nullopt;
  }
  bool busy = true;
  for (std::size_t i = 0; i < w.values.size(); ++i) busy = busy && w.values[i] >= kProcessCpuBusyPercent;
  if (!busy) {
    w.reported = false;
    return std::nullopt;
  }
  if (w.reported) return std::nullopt;
  w.reported = true;
  return sum_in_order(w.values) / 20.0;
}

}  // namespace kvx::observe
