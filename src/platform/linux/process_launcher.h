#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/process_launcher.h"

namespace kvx::platform::os {

// posix_spawn with the agent's environment and no descriptor beyond standard input, output and
// error; a thread of its own reaps the child, so no zombie stays behind.
ProcessLauncher& process_launcher();

// What a program that ran to its end wrote on standard output, and its exit code (none when a
// signal ended it).
struct ProgramOutput {
  std::optional<int> exit_code;
  std::string output;
};
// Runs a program (an absolute path, no program search) with standard input and error on /dev/null
// and waits for it. Output beyond max_bytes fails with EFBIG's text once the program has ended.
Result<ProgramOutput> run_for_output(const std::vector<std::string>& arguments, std::size_t max_bytes);

}  // namespace kvx::platform::os
