/*
 * Appends timed lines to update.log in the logs folder. A failure is written there first and then,
 * without the time, to the error log; both write results are ignored.
 */
#include "update_staging/update_log.h"

#include "data_folder/log_files.h"

namespace kvx::update_staging {

void append_update_log(const std::filesystem::path& logs, const platform::Clock& clock, std::string_view text) {
  (void)data_folder::append_log_line(logs, "update.log", data_folder::timed_text(clock, text));
}

void append_update_failure(const std::filesystem::path& logs, const platform::Clock& clock, std::string_view text) {
  append_update_log(logs, clock, text);
  (void)data_folder::append_error_log(logs, text);
}

}  // namespace kvx::update_staging
