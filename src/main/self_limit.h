#pragma once
// The agent's limit on its own processor use: a stretched sampling interval after a busy sample.
#include <optional>

#include "common/duration.h"
#include "platform/clock.h"

namespace kvx::main_cmd {

// The agent's processor seconds at an instant; absent when they could not be read.
struct OwnUse {
  std::optional<double> cpu_seconds;
  platform::Instant at;
};

// The base interval, or the base times min(used / limit, 10) when the agent used more than the
// policy's limit (percent of one processor) since the reference.
Duration choose_sample_interval(Duration base, const OwnUse& reference, const OwnUse& now,
                                std::optional<double> cpu_limit_percent);

}  // namespace kvx::main_cmd
