#pragma once
// The update rollback floor: the highest release version ever handed to the installer, kept in
// last_accepted of the updates folder so that no older release is installed again, nor an equal
// one once an agent of that version runs.
#include <filesystem>
#include <optional>

#include "common/result.h"
#include "versions/version.h"

namespace kvx::update_staging {

std::filesystem::path rollback_floor_path(const std::filesystem::path& updates);

// Nothing when the file does not exist; its text, trimmed of white space, must be a version
// ("invalid version"); any other read failure is its error.
Result<std::optional<versions::Version>> read_rollback_floor(const std::filesystem::path& updates);

// The version's three numbers joined by ".", flushed before it replaces the old floor.
Status write_rollback_floor(const std::filesystem::path& updates, const versions::Version& version);

}  // namespace kvx::update_staging
