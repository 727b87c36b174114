#pragma once
// The observation state and the tick that samples the computer, runs the detectors and writes
// one observation line.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/duration.h"
#include "common/result.h"
#include "crashes/crash_events.h"
#include "latency_probe/latency_probe.h"
#include "observe/detectors.h"
#include "observe/recent_findings.h"
#include "observe/tick_model.h"
#include "platform/clock.h"
#include "platform/event_log.h"
#include "platform/pdh.h"
#include "platform/processes.h"
#include "platform/system_info.h"
#include "sensors/counters.h"

namespace kvx::observe {

// Where the tick's line goes: observe.jsonl in the service, standard output in the console.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual Status write(std::string_view bytes) = 0;
};

// The operating-system layer the tick reads; owned by the caller and outliving the observer.
struct ObserverSources {
  const platform::Clock* clock = nullptr;
  platform::SystemInfo* system = nullptr;
  platform::Pdh* pdh = nullptr;
  platform::ProcessTable* processes = nullptr;
  platform::EventLog* events = nullptr;
  std::uint32_t process_id = 0;
};

// A process as the per-process detectors know it: a pid reused by another program starts fresh.
struct ProcessKey {
  std::uint32_t pid = 0;
  std::string name;
  bool operator==(const ProcessKey&) const = default;
};

struct ProcessKeyHash {
  std::size_t operator()(const ProcessKey& key) const noexcept {
    return std::hash<std::string>{}(key.name) ^ (static_cast<std::size_t>(key.pid) * 0x9E3779B97F4A7C15ULL);
  }
};

// The per-process detectors' state of one process.
struct ProcessWindows {
  MemoryGrowthWindow memory;
  ProcessCpuWindow cpu;
};

// What a successful tick hands back to the service loop.
struct TickSample {
  std::optional<double> cpu_percent;
  std::optional<double> memory_load_percent;
  std::optional<double> disk_busy_percent;
  std::optional<double> disk_latency_ms;
  std::uint32_t app_crashes = 0;
  std::uint32_t app_hangs = 0;
  std::uint32_t findings = 0;
};

struct Observer {
  ObserverSources sources;
  Duration interval;
  std::optional<platform::ProcessorTimes> previous_processor_times;
  std::optional<platform::TcpStatistics> previous_tcp;  // summed over both families
  std::optional<std::uint64_t> crash_cursor;
  std::optional<sensors::DiskCounters> disk_counters;
  std::optional<sensors::CounterQuery> graphics_query;
  std::optional<sensors::CounterQuery> thermal_query;
  SustainedWindow gpu_window = new_gpu_window();
  SustainedWindow temperature_window = new_temperature_window();
  SustainedWindow latency_window = new_latency_window();
  Baseline cpu_baseline = new_anomaly_baseline();
  Baseline memory_baseline = new_anomaly_baseline();
  Baseline disk_baseline = new_anomaly_baseline();
  bool listed_before = false;  // a previous tick listed the processes
  // One entry for exactly each process of the previous listing.
  std::unordered_map<ProcessKey, ProcessWindows, ProcessKeyHash> process_windows;
  std::optional<platform::Instant> last_tick_time;
  std::shared_ptr<RecentFindings> recent_findings;
  std::optional<latency_probe::ProbeTarget> probe_target;  // set by the service; the console has none
  std::unique_ptr<TickModel> model;  // with its window and gate; the console never has one
  bool shield = true;
  std::uint8_t max_action_level = 0;
};

// Never fails: a counter query that cannot be opened is simply absent.
Observer new_observer(Duration interval, ObserverSources sources);

Result<TickSample> observe_tick(Observer& observer, LineWriter& writer);

}  // namespace kvx::observe
