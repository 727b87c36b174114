/*
 * Learns the tick rate from sysconf, taking 100 when it reports none.
 */
#include "platform/linux/clock_ticks.h"

#include <unistd.h>

namespace kvx::platform::os {

ClockTicks::ClockTicks() {
  const long hz = sysconf(_SC_CLK_TCK);
  per_second_ = hz > 0 ? static_cast<std::uint64_t>(hz) : 100;
}

}  // namespace kvx::platform::os
