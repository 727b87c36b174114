#pragma once
// The stateful pieces the observation tick feeds one value per tick. Each fires once per episode and
// re-arms when the condition ends, so a lasting condition gives one finding, not one per tick.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>

namespace kvx::observe {

// Exponentially weighted mean and variance of a machine-wide figure.
struct Baseline {
  double smoothing = 0.1;
  double mean = 0.0;
  double variance = 0.0;
  std::uint32_t count = 0;  // saturating
  std::uint32_t warm_up = 10;
};

// A run of consecutive values at or above a threshold.
struct SustainedWindow {
  std::deque<double> values;  // oldest first; never more than `required`
  double threshold = 0.0;
  std::uint64_t required = 0;
  bool fired = false;
};

inline constexpr std::size_t kProcessWindowLength = 20;

// The last kProcessWindowLength values of one process, oldest first. A fixed ring in place: the
// tick keeps three per listed process (memory values, their times, processor values).
class RecentValues {
 public:
  std::size_t size() const { return count_; }
  // 0 is the oldest.
  double operator[](std::size_t i) const { return values_[(first_ + i) % kProcessWindowLength]; }
  double back() const { return (*this)[count_ - 1u]; }
  // Drops the oldest value when full.
  void push(double x);

 private:
  std::array<double, kProcessWindowLength> values_{};
  std::uint8_t first_ = 0;
  std::uint8_t count_ = 0;
};

// Private memory of one (pid, program name) in MiB, one value per tick, with the tick's time.
struct MemoryGrowthWindow {
  RecentValues values;
  RecentValues seconds;  // on the monotonic clock
  bool reported = false;      // kept by the caller: the condition held at the previous push
};

// Processor load of one (pid, program name) in percent of one core, one value per tick.
struct ProcessCpuWindow {
  RecentValues values;
  double previous_cpu_seconds = 0.0;
  bool reported = false;
};

// A z value above this is an anomaly (cpu, memory and disk baselines).
inline constexpr double kAnomalyZ = 4.0;

inline constexpr double kGpuSaturatedPercent = 95.0;
inline constexpr std::uint64_t kGpuSaturatedTicks = 20;
inline constexpr double kOverheatingCelsius = 90.0;
inline constexpr std::uint64_t kOverheatingTicks = 3;
inline constexpr double kSlowNetworkMs = 300.0;
inline constexpr std::uint64_t kSlowNetworkTicks = 5;
inline constexpr double kProcessCpuBusyPercent = 90.0;

// The baseline of the cpu, memory and disk anomaly detectors.
Baseline new_anomaly_baseline();
SustainedWindow new_gpu_window();
SustainedWindow new_temperature_window();
SustainedWindow new_latency_window();
// A window for a process first seen with this accumulated processor time; it holds no value yet.
ProcessCpuWindow new_process_cpu_window(double cpu_seconds);

// Feeds a finite value; gives its z against the values before it once the warm-up is over.
std::optional<double> baseline_update(Baseline& b, double x);

// Gives the run's mean on the push that completes a run of `required` qualifying values.
std::optional<double> sustained_window_push(SustainedWindow& w, bool present, double x);

// Gives the growth rate in MiB per hour while the growth condition holds over the last 20 values;
// `at_seconds` is the tick's monotonic time.
std::optional<double> memory_growth_push(MemoryGrowthWindow& w, double private_mib, double at_seconds);

// Gives the mean of the last 20 loads on the push that starts a sustained episode.
std::optional<double> process_cpu_push(ProcessCpuWindow& w, double cpu_seconds, double wall_seconds);

}  // namespace kvx::observe
