#pragma once
// The kernel's clock ticks (USER_HZ), in which /proc gives processor times.
#include <cstdint>

namespace kvx::platform::os {

class ClockTicks {
 public:
  ClockTicks();
  // Ticks in 100 ns units, without losing the part below a second.
  std::uint64_t to_100ns(std::uint64_t ticks) const {
    return ticks / per_second_ * 10'000'000 + ticks % per_second_ * 10'000'000 / per_second_;
  }

 private:
  std::uint64_t per_second_;
};

}  // namespace kvx::platform::os
