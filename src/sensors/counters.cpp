/*
 * Reads Windows performance counters through the platform PDH wrapper and turns their raw figures
 * into disk, graphics and temperature samples. Each open function builds a query whose counters
 * sit in the order of their paths, and each sample function collects that query and then reads the
 * counters by index. Rate counters give nothing on the first collect, so the disk and graphics
 * samplers record that priming in the owning struct's flag and return no figures until the next
 * call. Every PDH failure becomes the same error text, built by pdh_error_text.
 */
#include "sensors/counters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace kvx::sensors {
namespace {

// Divides byte counts into mebibytes: 5242880 bytes become 5.0.
constexpr double kBytesPerMib = 1048576.0;

std::unexpected<std::string> pdh_fail(platform::PdhStatus status) { return fail(pdh_error_text(status)); }

// Opens a query and adds every path; the query is closed again when an add fails.
Result<std::unique_ptr<platform::PdhQuery>> open_with(platform::Pdh& pdh, std::span<const std::string_view> paths,
                                                     std::span<platform::PdhCounter> counters) {
  std::unique_ptr<platform::PdhQuery> query;
  if (const auto status = pdh.open_query(query); status != platform::kPdhOk) return pdh_fail(status);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // counters must have at least as many slots as there are paths. Slot i receives the counter
    // for path i, and the samplers rely on that order when they read by index.
    if (const auto status = query->add_english_counter(paths[i], counters[i]); status != platform::kPdhOk) {
      return pdh_fail(status);
    }
  }
  return query;
}

}  // namespace

std::string pdh_error_text(platform::PdhStatus status) {
  char text[32];
  // Eight zero-padded lower-case digits: status 1 gives "PDH error 0x00000001". The 32-byte buffer
  // holds those 20 characters and the terminator.
  std::snprintf(text, sizeof text, "PDH error 0x%08x", static_cast<unsigned>(status));
  return text;
}

Result<DiskCounters> open_disk_counters(platform::Pdh& pdh) {
  DiskCounters disk;
  auto query = open_with(pdh, kDiskCounterPaths, disk.counters);
  if (!query) return std::unexpected(std::move(query.error()));
  disk.query = std::move(*query);
  return disk;
}

Result<std::optional<DiskSample>> sample_disk_counters(DiskCounters& disk) {
  if (const auto status = disk.query->collect(); status != platform::kPdhOk) return pdh_fail(status);
  // The first collect only sets a baseline for rate counters, so it yields no sample. The query
  // must stay open between calls for the next collect to give figures.
  if (!disk.primed) {
    disk.primed = true;
    return std::nullopt;
  }
  // Indices follow kDiskCounterPaths: idle percent, seconds per transfer, bytes per second,
  // transfers per second.
  double values[4];
  for (std::size_t i = 0; i < 4; ++i) {
    platform::PdhFormattedValue value;
    if (const auto status = disk.query->formatted_value(disk.counters[i], value); status != platform::kPdhOk) {
      return pdh_fail(status);
    }
    values[i] = value.value;
  }
  DiskSample sample;
  // Busy time is the complement of idle time: an idle figure of 97.5 gives 2.5, and an idle figure
  // above 100 would clamp to 0.
  sample.busy_percent = std::clamp(100.0 - values[0], 0.0, 100.0);
  // Converts seconds to milliseconds: 0.004 becomes 4.
  sample.latency_ms = values[1] * 1000.0;
  sample.mib_per_sec = values[2] / kBytesPerMib;
  sample.transfers_per_sec = values[3];
  return sample;
}

Result<CounterQuery> open_counter_query(platform::Pdh& pdh, std::span<const std::string_view> paths) {
  CounterQuery result;
  // Sized before the adds so that every path has a slot for open_with to fill.
  result.counters.resize(paths.size());
  auto query = open_with(pdh, paths, result.counters);
  if (!query) return std::unexpected(std::move(query.error()));
  result.query = std::move(*query);
  return result;
}

Result<std::vector<CounterItem>> read_counter_array(platform::PdhQuery& query, platform::PdhCounter counter) {
  std::uint32_t needed = 0, count = 0;
  // This first call passes an empty buffer only to learn the size. Success here means the counter
  // has no instances, and any status other than more-data is a failure.
  auto status = query.formatted_array(counter, {}, needed, count);
  if (status == platform::kPdhOk) return std::vector<CounterItem>{};
  if (status != platform::kPdhMoreData) return pdh_fail(status);
  std::vector<platform::PdhCounterItem> buffer(needed);
  status = query.formatted_array(counter, buffer, needed, count);
  if (status != platform::kPdhOk) return pdh_fail(status);
  std::vector<CounterItem> items;
  items.reserve(count);
  // Bounded by both the reported count and the buffer length, so a count above the buffer size
  // cannot read past it.
  for (std::uint32_t i = 0; i < count && i < buffer.size(); ++i) {
    // Instances whose own status is bad are dropped, not reported as errors.
    if (buffer[i].value.cstatus != platform::kPdhOk) continue;
    items.push_back({std::move(buffer[i].name), buffer[i].value.value});
  }
  return items;
}

Result<std::optional<GpuSample>> sample_gpu(CounterQuery& graphics) {
  if (const auto status = graphics.query->collect(); status != platform::kPdhOk) return pdh_fail(status);
  if (!graphics.primed) {
    graphics.primed = true;
    return std::nullopt;
  }
  auto engines = read_counter_array(*graphics.query, graphics.counters.at(0));
  if (!engines) return std::unexpected(std::move(engines.error()));

  // Engines of one type share the load of that type, so a type's figure is the sum over its
  // instances and the busiest type is the figure.
  constexpr std::string_view marker = "_engtype_";
  // Types are views into the engine names, so they stay valid only while engines is alive.
  std::vector<std::pair<std::string_view, double>> per_type;
  for (const auto& item : *engines) {
    // Negative and non-finite readings are skipped, and names without the marker fall under one
    // empty type. For example, 3D engines at 30 and 25 and a Copy engine at 10 give 55 for 3D and
    // 10 for Copy, so the busiest figure is 55.
    if (!std::isfinite(item.value) || item.value < 0) continue;
    const std::string_view name = item.name;
    const auto at = name.find(marker);
    const auto type = at == std::string_view::npos ? std::string_view{} : name.substr(at + marker.size());
    auto it = std::find_if(per_type.begin(), per_type.end(), [&](const auto& entry) { return entry.first == type; });
    if (it == per_type.end()) {
      per_type.emplace_back(type, item.value);
    } else {
      it->second += item.value;
    }
  }
  // When no engine reading is usable, including when every one was skipped, there is no sample
  // even after priming.
  if (per_type.empty()) return std::nullopt;
  double busiest = 0;
  for (const auto& entry : per_type) busiest = std::max(busiest, entry.second);

  auto memory = read_counter_array(*graphics.query, graphics.counters.at(1));
  if (!memory) return std::unexpected(std::move(memory.error()));
  double bytes = 0;
  // Dedicated memory is summed over every adapter instance, with negative readings counted as
  // zero.
  for (const auto& item : *memory) bytes += std::max(item.value, 0.0);
  return GpuSample{std::min(busiest, 100.0), bytes / kBytesPerMib};
}

Result<std::optional<double>> sample_hottest_temperature(CounterQuery& thermal) {
  // This sampler has no priming step, so it gives figures from the first call.
  if (const auto status = thermal.query->collect(); status != platform::kPdhOk) return pdh_fail(status);
  auto zones = read_counter_array(*thermal.query, thermal.counters.at(0));
  if (!zones) return std::unexpected(std::move(zones.error()));
  std::optional<double> hottest;
  for (const auto& item : *zones) {
    // Readings are in kelvin: 318.15 becomes 45 degrees.
    const double degrees = item.value - 273.15;
    // Readings outside this range are sensor faults; NaN fails both comparisons.
    if (!(degrees >= 1.0 && degrees <= 150.0)) continue;
    if (!hottest || degrees > *hottest) hottest = degrees;
  }
  return hottest;
}

}  // namespace kvx::sensors
