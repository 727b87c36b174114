#pragma once
// A delay with a time-dependent jitter of up to a quarter, spreading the retries of many devices.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/clock.h"

namespace kvx::versions {

std::chrono::nanoseconds jittered_delay(std::uint64_t base_seconds, std::string_view identifier,
                                        const platform::Clock& clock);

}  // namespace kvx::versions
