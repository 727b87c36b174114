#pragma once
// The outbox folder of telemetry batches waiting for the server.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace kvx::outbox {

struct Outbox {
  std::filesystem::path folder;
  std::uint32_t failure_count = 0;  // failed upload attempts in a row
};

// Creates the data root's "outbox" folder and deletes the temporary files that unfinished batch
// writes left behind. An error means the service runs without an outbox.
Result<Outbox> open_outbox(const std::filesystem::path& data_root);

// Empties the outbox of batch and temporary files when telemetry consent ends; returns how many
// were deleted. The first failed delete ends it; what was deleted stays deleted.
Result<std::size_t> purge_outbox(Outbox& outbox);

// The text after the last "." of a name, when that "." is not its first character.
std::string_view file_extension(std::string_view name);

}  // namespace kvx::outbox
