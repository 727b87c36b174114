#pragma once
// The local model's place in the tick: the tick hands it the load figures and the tick time, and
// it gives back the line's neural value and, now and then, a finding.
#include <optional>
#include <vector>

#include "json/writer.h"
#include "observe/findings.h"
#include "platform/clock.h"
#include "versions/version.h"

namespace kvx::observe {

// The five load figures of one tick, in the model's order; a sample without `present` breaks
// the model's window.
struct FeatureSample {
  bool present = false;
  float cpu_percent = 0;
  float memory_percent = 0;
  float disk_latency_ms = 0;
  float disk_mib_per_s = 0;
  float disk_transfers_per_s = 0;
};

class TickModel {
 public:
  virtual ~TickModel() = default;
  // The neural value of the line: null, the run's summary or the run's error. A finding is
  // appended to `found`.
  virtual json::Value step(const FeatureSample& sample, platform::Instant now, const platform::Clock& clock,
                           std::vector<Finding>& found) = 0;
  // What the telemetry record reports as the model's version; absent for an unversioned model.
  virtual std::optional<versions::Version> version() const = 0;
};

}  // namespace kvx::observe
