#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/process_launcher.h"

namespace kvx::platform::os {

// Where systemd's two programs are.
struct SystemdPaths {
  std::filesystem::path run = "/usr/bin/systemd-run";
  std::filesystem::path control = "/usr/bin/systemctl";
};

// Jobs as transient systemd units (systemd-run), found again with systemctl. A shutdown stops such
// a unit with a signal that does not end it, so that it waits for the job's end, and kills the job
// only once kJobShutdownWait has passed.
class SystemdLauncher final : public ProcessLauncher {
 public:
  explicit SystemdLauncher(SystemdPaths paths = {}) : paths_(std::move(paths)) {}
  Status start_job(const Job& job) override;
  Result<bool> job_running(std::string_view prefix) override;
  // The systemd-run command line that starts the job.
  std::vector<std::string> command(const Job& job) const;

 private:
  SystemdPaths paths_;
};

ProcessLauncher& process_launcher();

// What a program that ran to its end wrote on standard output, and its exit code (none when a
// signal ended it).
struct ProgramOutput {
  std::optional<int> exit_code;
  std::string output;
};
// Where a program's standard error goes: nowhere, or into the output with standard output.
enum class ErrorOutput { discarded, kept };
// Runs a program (an absolute path, no program search) with standard input on /dev/null, the
// agent's environment with `environment`'s "NAME=value" entries put in, no other descriptor of the
// agent's, and waits for it. Output beyond max_bytes fails with EFBIG's text once the program has
// ended.
Result<ProgramOutput> run_for_output(const std::vector<std::string>& arguments, std::size_t max_bytes,
                                     const std::vector<std::string>& environment = {},
                                     ErrorOutput errors = ErrorOutput::discarded);

// "exit status N", or "ended by a signal".
std::string exit_text(const ProgramOutput& run);

}  // namespace kvx::platform::os
