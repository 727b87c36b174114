#pragma once
// install.log, the installer's output in the logs folder (rotated with the other logs): before each
// run of the installer or of the repair the agent writes a line of its own, "== <time> <what>",
// so that each run's output can be told from the earlier ones.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace kvx::update_staging {

std::filesystem::path install_log_path(const std::filesystem::path& logs);

// The line that opens a run's output; the log is created with the agent's own mode (0600), not
// under the installer unit's umask. A failure is ignored: the run's start then fails in its turn.
void begin_install_log_run(const std::filesystem::path& logs, const platform::Clock& clock, std::string_view what);

// How the latest run ended, by its output: whether it wrote anything, and its error line (dpkg's
// last "dpkg: error ..." with the line that gives its cause, else apt's last "E: ..."). A run that
// wrote lines but no error line was cut short.
struct RunEnding {
  bool wrote = false;
  std::optional<std::string> error;
};
RunEnding last_run_ending(const std::filesystem::path& logs);

// "the installer's last error: <line>", "the installer was interrupted", or nothing.
std::optional<std::string> run_ending_text(const RunEnding& ending);

}  // namespace kvx::update_staging
