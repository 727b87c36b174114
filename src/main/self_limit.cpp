/*
 * Stretches the sampling interval when the agent's own processor use since the reference sample
 * went over the policy's limit.
 */
#include "main/self_limit.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kvx::main_cmd {

Duration choose_sample_interval(Duration base, const OwnUse& reference, const OwnUse& now,
                                std::optional<double> cpu_limit_percent) {
  if (!reference.cpu_seconds || !now.cpu_seconds || !cpu_limit_percent) return base;
  const double elapsed = std::chrono::duration<double>(now.at - reference.at).count();
  if (!(elapsed > 0)) return base;
  const double used = (*now.cpu_seconds - *reference.cpu_seconds) / elapsed * 100;
  const double limit = *cpu_limit_percent;
  if (!(used > limit)) return base;
  // With base 5 s, used 30 and limit 10 give a factor of 3, so 15 s. A zero or negative limit
  // takes the cap of 10.
  const double factor = limit > 0 ? std::min(used / limit, 10.0) : 10.0;
  const double seconds = base.as_seconds() * factor;
  const double whole = std::floor(seconds);
  // A count of seconds too large for 64 bits saturates to the largest Duration.
  if (!(whole < 18446744073709551615.0)) return Duration{UINT64_MAX, 999'999'999};
  const auto nanos = static_cast<std::uint32_t>(std::min(std::llround((seconds - whole) * 1e9), 999'999'999LL));
  return Duration{static_cast<std::uint64_t>(whole), nanos};
}

}  // namespace kvx::main_cmd
