/*
 * Reads and writes the rollback floor, last_accepted in the updates folder. A read yields nothing
 * when read_updates_file finds no text, and otherwise parses the trimmed text as a version. A
 * write replaces the file with the version's text through write_atomic.
 */
#include "update_staging/rollback_floor.h"

#include "common/text.h"
#include "data_folder/log_files.h"
#include "update_staging/updates_file.h"

namespace kvx::update_staging {
namespace {

// Far more than any version text; a larger file is not a floor.
constexpr std::size_t kMaxFloorBytes = 4096;
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace

std::filesystem::path rollback_floor_path(const std::filesystem::path& updates) { return updates / "last_accepted"; }

Result<std::optional<versions::Version>> read_rollback_floor(const std::filesystem::path& updates) {
  auto text = read_updates_file(rollback_floor_path(updates), kMaxFloorBytes);
  if (!text) return fail(text.error());
  if (!*text) return std::optional<versions::Version>();
  // Checked before parsing, so bytes that are not UTF-8 fail with this error and never reach the
  // version parser.
  if (!is_valid_utf8(**text)) return fail(std::string(kNotUtf8));
  auto version = versions::parse_version(trim_white_space(**text));
  if (!version) return fail(version.error());
  return std::optional<versions::Version>(*version);
}

Status write_rollback_floor(const std::filesystem::path& updates, const versions::Version& version) {
  return data_folder::write_atomic(rollback_floor_path(updates), version.text());
}

}  // namespace kvx::update_staging
