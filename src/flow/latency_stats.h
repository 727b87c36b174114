#pragma once
// Statistics over a series of test-connection times.
#include <cstdint>
#include <optional>
#include <span>

#include "common/duration.h"

namespace kvx::flow {

// One probe: the time of a successful connection, or nothing for a failed one.
using ProbeOutcome = std::optional<Duration>;

struct LatencyStats {
  std::uint64_t count = 0;
  std::uint64_t failed = 0;
  double loss = 0;  // failed / count
  double median_ms = 0;
  double p95_ms = 0;
  double jitter_ms = 0;  // mean absolute difference between consecutive successes
};

// Nothing when no probe succeeded.
std::optional<LatencyStats> latency_stats(std::span<const ProbeOutcome> outcomes);

}  // namespace kvx::flow
