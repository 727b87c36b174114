#pragma once
// The small state files of the updates folder.
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace kvx::update_staging {

// The file's content; nothing when it does not exist; any other failure is its error.
Result<std::optional<std::string>> read_updates_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace kvx::update_staging
