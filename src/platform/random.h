#pragma once
// The system's preferred random generator; injected so tests can script it.
#include <cstdint>
#include <span>

#include "common/result.h"

namespace kvx::platform {

class Random {
 public:
  virtual ~Random() = default;
  // Fills every byte; errors are operating-system error texts.
  virtual Status fill(std::span<std::uint8_t> out) = 0;
};

}  // namespace kvx::platform
