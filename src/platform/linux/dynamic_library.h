#pragma once
#include <filesystem>
#include <memory>

#include "common/result.h"
#include "platform/dynamic_library.h"

namespace kvx::platform::os {

// Loads the library at an absolute path, resolving every symbol now. It stays mapped until the
// process ends: an engine's threads and static state may outlive our handles. The error is the
// loader's own text.
Result<std::unique_ptr<DynamicLibrary>> open_dynamic_library(const std::filesystem::path& path);

}  // namespace kvx::platform::os
