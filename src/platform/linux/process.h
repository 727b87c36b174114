#pragma once
#include <cstdint>
#include <filesystem>

#include "common/result.h"

namespace kvx::platform::os {

std::uint32_t current_process_id();
// The running program's file, as /proc/self/exe names it.
Result<std::filesystem::path> running_program_path();

}  // namespace kvx::platform::os
