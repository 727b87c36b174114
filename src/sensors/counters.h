#pragma once
// Disk, graphics and thermal counter queries. Every failure is the text "PDH error 0x" followed by
// the PDH status in eight lower-case hexadecimal digits.
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/pdh.h"

namespace kvx::sensors {

inline constexpr std::array<std::string_view, 4> kDiskCounterPaths = {
    "\\PhysicalDisk(_Total)\\% Idle Time",
    "\\PhysicalDisk(_Total)\\Avg. Disk sec/Transfer",
    "\\PhysicalDisk(_Total)\\Disk Bytes/sec",
    "\\PhysicalDisk(_Total)\\Disk Transfers/sec",
};
inline constexpr std::array<std::string_view, 2> kGraphicsCounterPaths = {
    "\\GPU Engine(*)\\Utilization Percentage",
    "\\GPU Adapter Memory(*)\\Dedicated Usage",
};
inline constexpr std::array<std::string_view, 1> kThermalCounterPaths = {
    "\\Thermal Zone Information(*)\\Temperature",
};

// Owns its query; rate counters need one collect before they give figures (the priming).
struct DiskCounters {
  std::unique_ptr<platform::PdhQuery> query;
  std::array<platform::PdhCounter, 4> counters{};
  bool primed = false;
};

struct CounterQuery {
  std::unique_ptr<platform::PdhQuery> query;
  std::vector<platform::PdhCounter> counters;  // in the order of the paths
  bool primed = false;
};

struct DiskSample {
  double busy_percent = 0;
  double latency_ms = 0;
  double mib_per_sec = 0;
  double transfers_per_sec = 0;
};

struct GpuSample {
  double busiest_engine_percent = 0;  // at most 100
  double dedicated_mib = 0;
};

struct CounterItem {
  std::string name;
  double value = 0;
};

std::string pdh_error_text(platform::PdhStatus status);

Result<DiskCounters> open_disk_counters(platform::Pdh& pdh);
// Nothing on the priming call.
Result<std::optional<DiskSample>> sample_disk_counters(DiskCounters& disk);

Result<CounterQuery> open_counter_query(platform::Pdh& pdh, std::span<const std::string_view> paths);
// Over a query of kGraphicsCounterPaths; nothing on the priming call or without any engine.
Result<std::optional<GpuSample>> sample_gpu(CounterQuery& graphics);
// Over a query of kThermalCounterPaths, in degrees Celsius; nothing without a reading in range.
Result<std::optional<double>> sample_hottest_temperature(CounterQuery& thermal);

// The items of one counter whose own status is good, in the order the query gives them.
Result<std::vector<CounterItem>> read_counter_array(platform::PdhQuery& query, platform::PdhCounter counter);

}  // namespace kvx::sensors
