#pragma once
// Runs a built program for end-to-end tests and collects what it printed.
#include <chrono>
#include <optional>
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

// A program left running while the test talks to it.
class Child {
 public:
  // argv[0] is the program; the environment is exactly the given entries; cwd empty keeps the test's.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment, const std::string& cwd = "");
  ~Child();  // kills the program when still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  void signal(int signal_number) const;
  // The exit code (or 128 + signal) once it ended within the time, else nothing.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  // What it printed on standard error so far (read when it has ended).
  std::string error_output();

 private:
  int pid_ = -1;
  int err_fd_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace kvx::test
