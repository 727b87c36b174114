#pragma once
// update.log: one timed line per outcome of a release check or an installation.
#include <filesystem>
#include <string_view>

#include "platform/clock.h"

namespace kvx::update_staging {

// The time text, a blank and the text; a failure to log is ignored.
void append_update_log(const std::filesystem::path& logs, const platform::Clock& clock, std::string_view text);
// A failure: in update.log, and in errors.log so that the journal has it at error priority.
void append_update_failure(const std::filesystem::path& logs, const platform::Clock& clock, std::string_view text);

}  // namespace kvx::update_staging
