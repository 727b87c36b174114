/*
 * Accumulates per-tick samples into a BatchWindow and turns it into one JSON telemetry record at
 * close. fold stamps the start on the first sample and adds finite measures to running sums and
 * saturating counts. close empties the window, averages and clamps the sums into a BatchRecord,
 * adds the disk's free share measured at that moment, and returns the serialized record only if
 * record_refusal finds no field out of range. FILETIME values stay raw until they are rendered as
 * UTC second texts.
 */
#include "batch_v1/batch_window.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "build_settings/build_settings.h"
#include "common/saturating.h"
#include "common/time_text.h"
#include "flow/system_snapshot.h"
#include "json/writer.h"

namespace kvx::batch_v1 {
namespace {

// Missing and non-finite values are left out of both sum and count, so one NaN sample does not
// poison the average.
void fold_measure(const std::optional<double>& value, double& sum, std::uint32_t& count) {
  if (!value || !std::isfinite(*value)) return;
  sum += *value;
  count = add_saturating(count, std::uint32_t{1});
}

// Clamped to its range and kept to one decimal; nothing without a sample.
std::optional<double> figure(std::optional<double> value, double high) {
  if (!value) return std::nullopt;
  // The value is clamped before rounding, so 100.04 becomes 100 and -3 becomes 0.
  return json::round_decimals(std::clamp(*value, 0.0, high), 1);
}

std::optional<double> average(double sum, std::uint32_t count) {
  // No finite sample of this measure means no figure rather than zero; e.g. a sum of 150 over a
  // count of 4 gives 37.5.
  if (count == 0) return std::nullopt;
  return sum / count;
}

bool within(const std::optional<double>& value, double high) {
  // A missing value is valid; NaN and infinities fail the range check.
  return !value || (std::isfinite(*value) && *value >= 0 && *value <= high);  // -0.0 passes
}

}  // namespace

std::uint64_t filetime_now(const platform::Clock& clock) {
  // Nanoseconds of 64 bits reach back no further than 1677, well after 1601.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(platform::kFiletimeUnixEpoch) +
                                    clock.unix_nanoseconds() / 100);
}

std::string batch_timestamp(std::uint64_t filetime) {
  // The value is read as signed, so one with the top bit set counts as before 1970 and reads as
  // second 0. Otherwise the 100 ns units past the epoch are divided down to whole seconds; e.g.
  // 15,000,000 units past it give 1 s.
  const auto signed_time = static_cast<std::int64_t>(filetime);
  if (signed_time < static_cast<std::int64_t>(platform::kFiletimeUnixEpoch)) return utc_time_text(0);
  return utc_time_text((signed_time - static_cast<std::int64_t>(platform::kFiletimeUnixEpoch)) / 10'000'000);
}

std::string batch_timestamp(std::uint32_t low, std::uint32_t high) {
  // high holds the upper 32 bits, as in a FILETIME split into two words.
  return batch_timestamp((static_cast<std::uint64_t>(high) << 32) | low);
}

void fold(BatchWindow& window, const observe::TickSample& sample, const platform::Clock& clock) {
  // Only the first fold of a window records its start; later folds leave it unchanged.
  if (!window.started) {
    window.started = true;
    window.period_start = filetime_now(clock);
  }
  window.sample_count = add_saturating(window.sample_count, std::uint32_t{1});
  fold_measure(sample.cpu_percent, window.cpu_sum, window.cpu_count);
  if (sample.cpu_percent && std::isfinite(*sample.cpu_percent)) {
    // value_or makes the first finite CPU sample its own maximum.
    window.cpu_max = std::max(window.cpu_max.value_or(*sample.cpu_percent), *sample.cpu_percent);
  }
  fold_measure(sample.memory_load_percent, window.memory_sum, window.memory_count);
  fold_measure(sample.disk_busy_percent, window.disk_busy_sum, window.disk_busy_count);
  fold_measure(sample.disk_latency_ms, window.disk_latency_sum, window.disk_latency_count);
  window.app_crashes = add_saturating(window.app_crashes, sample.app_crashes);
  window.app_hangs = add_saturating(window.app_hangs, sample.app_hangs);
  window.findings = add_saturating(window.findings, sample.findings);
}

std::optional<std::string_view> record_refusal(const BatchRecord& record) {
  // Pointers into the record let one loop check the five percentages in this order, and the first
  // failing name is returned.
  const std::pair<std::string_view, const std::optional<double>*> percents[] = {
      {"cpu.avg_pct", &record.cpu_avg_pct},       {"cpu.max_pct", &record.cpu_max_pct},
      {"memory.used_pct", &record.memory_used_pct}, {"disk.busy_pct", &record.disk_busy_pct},
      {"disk.free_pct", &record.disk_free_pct},
  };
  for (const auto& [name, value] : percents) {
    if (!within(*value, 100)) return name;
  }
  if (!within(record.disk_latency_ms_avg, kMaxLatencyMs)) return "disk.latency_ms_avg";
  if (record.sample_count < 1) return "sample_count";
  if (!versions::valid_version_text(record.agent_version)) return "agent_version";
  if (record.model_version && !versions::valid_version_text(*record.model_version)) return "model_version";
  // The two ends are compared as rendered whole-second texts, so an end within the same second as
  // the start passes.
  if (batch_timestamp(record.period_start) > batch_timestamp(record.period_end)) return "period";
  return std::nullopt;
}

std::string serialize_record(const BatchRecord& record) {
  auto cpu = json::Value::object();
  cpu.set("avg_pct", json::optional(record.cpu_avg_pct));
  cpu.set("max_pct", json::optional(record.cpu_max_pct));
  auto disk = json::Value::object();
  disk.set("busy_pct", json::optional(record.disk_busy_pct));
  disk.set("free_pct", json::optional(record.disk_free_pct));
  disk.set("latency_ms_avg", json::optional(record.disk_latency_ms_avg));
  auto memory = json::Value::object();
  memory.set("used_pct", json::optional(record.memory_used_pct));

  auto object = json::Value::object();
  object.set("agent_version", record.agent_version);
  object.set("app_crashes", record.app_crashes);
  object.set("app_hangs", record.app_hangs);
  object.set("cpu", std::move(cpu));
  object.set("disk", std::move(disk));
  object.set("memory", std::move(memory));
  object.set("model_version", json::optional(record.model_version));
  object.set("period_end", batch_timestamp(record.period_end));
  object.set("period_start", batch_timestamp(record.period_start));
  object.set("sample_count", record.sample_count);
  object.set("schema_version", 1);
  object.set("shield_findings", record.shield_findings);
  return object.dump();
}

std::optional<std::string> close(BatchWindow& window, const platform::Clock& clock, platform::DiskSpaceReader& disks,
                                 const std::optional<versions::Version>& model_version) {
  // The end is taken before the reset. std::exchange empties the caller's window even when nothing
  // is returned, so the samples of a refused record are dropped, not carried over.
  const std::uint64_t period_end = filetime_now(clock);
  const BatchWindow closed = std::exchange(window, BatchWindow{});
  // A window that never saw a fold yields no record.
  if (!closed.started) return std::nullopt;

  BatchRecord record;
  record.agent_version = std::string(build_settings::agent_version());
  record.cpu_avg_pct = figure(average(closed.cpu_sum, closed.cpu_count), 100);
  record.cpu_max_pct = figure(closed.cpu_max, 100);
  record.memory_used_pct = figure(average(closed.memory_sum, closed.memory_count), 100);
  record.disk_busy_pct = figure(average(closed.disk_busy_sum, closed.disk_busy_count), 100);
  record.disk_latency_ms_avg = figure(average(closed.disk_latency_sum, closed.disk_latency_count), kMaxLatencyMs);
  if (const auto used = flow::system_disk_used_percent(disks)) {
    // The free share is 100 minus the used share, rounded but not clamped; record_refusal refuses
    // it if it falls outside 0..100.
    record.disk_free_pct = json::round_decimals(100.0 - *used, 1);
  }
  // Counts are capped at the record's limits rather than refused.
  record.sample_count = std::min(closed.sample_count, kMaxSampleCount);
  record.app_crashes = std::min(closed.app_crashes, kMaxEventCount);
  record.app_hangs = std::min(closed.app_hangs, kMaxEventCount);
  record.shield_findings = std::min(closed.findings, kMaxEventCount);
  if (model_version) record.model_version = model_version->text();
  record.period_start = closed.period_start;
  record.period_end = period_end;

  if (record_refusal(record)) return std::nullopt;
  return serialize_record(record);
}

}  // namespace kvx::batch_v1
