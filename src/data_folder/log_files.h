#pragma once
// Atomic replacement and the line-oriented log files of the data folder.
#include <filesystem>
#include <iostream>
#include <string_view>

#include "common/result.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace kvx::data_folder {

// The sibling temporary file: the extension replaced by "tmp", or ".tmp" added without one.
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Writes the temporary file in full and moves it over the target; by default it is flushed to
// disk first. A failure returns the bare operating-system error and leaves the temporary file.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes,
                    platform::Flush flush = platform::Flush::yes);

// Appends the text and a newline to a file of the logs folder (the folder is not created).
// Callers ignore the result: a failure to log is never reported.
Status append_log_line(const std::filesystem::path& logs, std::string_view name, std::string_view text);
// The same for errors.log, the line written to `mirror` too (after "<3>", error priority),
// whatever became of the file's: the service's standard error is what the service manager's
// journal keeps.
Status append_error_log(const std::filesystem::path& logs, std::string_view text, std::ostream& mirror = std::cerr);

// "<time text> <text>", the form of uplink.log and update.log lines.
std::string timed_text(const platform::Clock& clock, std::string_view text);

}  // namespace kvx::data_folder
