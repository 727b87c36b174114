#pragma once
// Runs a built program for end-to-end tests and collects what it printed.
#include <chrono>
#include <string>
#include <vector>

namespace kvx::test {

struct ProgramRun {
  int exit_code = -1;  // the exit status, or 128 + signal
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
};

// Runs argv[0] with the arguments, standard input from stdin_text, and the environment given as
// "NAME=value" entries (the test's own environment when empty_environment is false, plus these).
ProgramRun run_program(const std::vector<std::string>& argv, const std::string& stdin_text = "",
                       const std::vector<std::string>& extra_environment = {}, bool empty_environment = false);

}  // namespace kvx::test
