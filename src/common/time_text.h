#pragma once
#include <cstdint>
#include <string>

namespace kvx {

// UTC in whole seconds as "%Y-%m-%dT%H:%M:%SZ"; the only text form of time the agent writes.
std::string utc_time_text(std::int64_t unix_seconds);

// Whole seconds of a nanosecond count since 1970, fractions dropped; 0 before 1970.
inline std::int64_t unix_seconds_of(std::int64_t unix_nanoseconds) {
  return unix_nanoseconds < 0 ? 0 : unix_nanoseconds / 1'000'000'000;
}

}  // namespace kvx
