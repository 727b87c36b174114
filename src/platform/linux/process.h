#pragma once
#include <cstdint>

namespace kvx::platform::os {

std::uint32_t current_process_id();

}  // namespace kvx::platform::os
