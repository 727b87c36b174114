/*
 * Reads one small state file of the updates folder, telling a missing file apart from a failed
 * read.
 */
#include "update_staging/updates_file.h"

#include "platform/fs.h"

namespace kvx::update_staging {

Result<std::optional<std::string>> read_updates_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto text = platform::read_whole_file(path, max_bytes);
  if (text) return std::optional<std::string>(std::move(*text));
  std::error_code error;
  // Only when the path itself is absent (symlink_status does not follow a link) does a failed read
  // turn into an empty optional; any other failure returns the read's own error.
  if (std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::not_found) {
    return std::optional<std::string>();
  }
  return fail(text.error());
}

}  // namespace kvx::update_staging
