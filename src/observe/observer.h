#pragma once
// The observation state and the tick that samples the computer, runs the detectors and writes
// one observation line.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/duration.h"
#include "common/result.h"
#include "observe/detectors.h"
#include "observe/recent_findings.h"
#include "platform/clock.h"
#include "platform/system_info.h"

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
  std::uint32_t process_id = 0;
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

struct TcpCounters {
  std::uint64_t sent = 0;
  std::uint32_t retransmitted = 0;
};

struct Observer {
  ObserverSources sources;
  Duration interval;
  std::optional<platform::ProcessorTimes> previous_processor_times;
  std::optional<TcpCounters> previous_tcp;
  Baseline cpu_baseline;
  Baseline memory_baseline;
  Baseline disk_baseline;
  std::optional<platform::Instant> last_tick_time;
  std::shared_ptr<RecentFindings> recent_findings;
  bool shield = true;
  std::uint8_t max_action_level = 0;
};

// Never fails: a counter query that cannot be opened is simply absent.
Observer new_observer(Duration interval, ObserverSources sources);

Result<TickSample> observe_tick(Observer& observer, LineWriter& writer);

}  // namespace kvx::observe
