#pragma once
// The one telemetry record the agent sends: averages, maxima and counts of the samples of one
// delivery interval, with no names, texts or identifiers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "observe/observer.h"
#include "platform/clock.h"
#include "platform/disk_space.h"
#include "versions/version.h"

namespace kvx::batch_v1 {

inline constexpr std::uint32_t kMaxSampleCount = 100'000;
inline constexpr std::uint32_t kMaxEventCount = 1'000'000;
inline constexpr double kMaxLatencyMs = 600'000;

// Sums and counts of the samples folded since the last close.
struct BatchWindow {
  bool started = false;
  std::uint64_t period_start = 0;  // FILETIME of the first fold
  std::uint32_t sample_count = 0;
  double cpu_sum = 0;
  std::uint32_t cpu_count = 0;
  std::optional<double> cpu_max;
  double memory_sum = 0;
  std::uint32_t memory_count = 0;
  double disk_busy_sum = 0;
  std::uint32_t disk_busy_count = 0;
  double disk_latency_sum = 0;
  std::uint32_t disk_latency_count = 0;
  std::uint32_t app_crashes = 0;
  std::uint32_t app_hangs = 0;
  std::uint32_t findings = 0;
};

// The record's fields; the figures already clamped and kept to one decimal.
struct BatchRecord {
  std::string agent_version;
  std::uint32_t app_crashes = 0;
  std::uint32_t app_hangs = 0;
  std::optional<double> cpu_avg_pct;
  std::optional<double> cpu_max_pct;
  std::optional<double> disk_busy_pct;
  std::optional<double> disk_free_pct;
  std::optional<double> disk_latency_ms_avg;
  std::optional<double> memory_used_pct;
  std::optional<std::string> model_version;
  std::uint64_t period_start = 0;  // FILETIME
  std::uint64_t period_end = 0;    // FILETIME
  std::uint32_t sample_count = 0;
  std::uint32_t shield_findings = 0;
};

// The system time as a FILETIME (100 ns units since 1601-01-01 UTC).
std::uint64_t filetime_now(const platform::Clock& clock);

// A FILETIME as "%Y-%m-%dT%H:%M:%SZ", whole seconds; anything before 1970 reads as 1970.
std::string batch_timestamp(std::uint32_t low, std::uint32_t high);
std::string batch_timestamp(std::uint64_t filetime);

// Adds one successful tick's sample.
void fold(BatchWindow& window, const observe::TickSample& sample, const platform::Clock& clock);

// The name of the first field that fails validation, or nothing for a valid record.
std::optional<std::string_view> record_refusal(const BatchRecord& record);

// Compact JSON, keys sorted, no line end.
std::string serialize_record(const BatchRecord& record);

// The serialized record of the window, or nothing for a window without a tick or a record that
// fails validation. The window is empty again afterwards in every case. The disk's free share is
// measured now; the model version is that of the model attached to the observer, if any.
std::optional<std::string> close(BatchWindow& window, const platform::Clock& clock, platform::DiskSpaceReader& disks,
                                 const std::optional<versions::Version>& model_version);

}  // namespace kvx::batch_v1
