#include "platform/linux/process_launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/os_error.h"
#include "common/text.h"
#include "platform/linux/fd.h"

extern char** environ;

namespace kvx::platform::os {
namespace {

// systemd-run's and systemctl's answers are a few lines.
constexpr std::size_t kMaxManagerOutput = 65536;

// The agent's environment with the entries put in, each replacing one of the same name.
std::vector<std::string> environment_with(const std::vector<std::string>& entries) {
  std::vector<std::string> result;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view text(*variable);
    const auto name = text.substr(0, text.find('=') + 1);
    const bool replaced = std::any_of(entries.begin(), entries.end(),
                                      [&](const std::string& entry) { return entry.starts_with(name); });
    if (!replaced) result.emplace_back(text);
  }
  result.insert(result.end(), entries.begin(), entries.end());
  return result;
}

std::vector<char*> pointers_to(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Starts the program with standard output on `output`, standard error there too or on /dev/null,
// and standard input on /dev/null; nothing else the agent holds open (the pipe, key files,
// sockets) reaches the child.
Result<pid_t> spawn(const std::vector<std::string>& arguments, int output, const std::vector<std::string>& environment,
                    ErrorOutput errors) {
  if (arguments.empty() || !arguments.front().starts_with('/')) return fail(os_error_text(EINVAL));
  auto argv = pointers_to(arguments);
  const auto variables = environment_with(environment);
  auto envp = pointers_to(variables);

  posix_spawn_file_actions_t actions;
  if (const int error = posix_spawn_file_actions_init(&actions); error != 0) return fail(os_error_text(error));
  int error = posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  if (error == 0) error = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (error == 0) {
    error = errors == ErrorOutput::kept
                ? posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO)
                : posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  if (error == 0) error = posix_spawn(&pid, argv.front(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail(os_error_text(error));
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The last line a program wrote, which says why it failed.
std::string last_line(std::string_view output) {
  output = trim_ascii(output);
  return std::string(trim_ascii(output.substr(output.find_last_of('\n') + 1)));
}

}  // namespace

std::string exit_text(const ProgramOutput& run) {
  return run.exit_code ? "exit status " + std::to_string(*run.exit_code) : std::string("ended by a signal");
}

Status SystemdLauncher::start_job(const Job& job) {
  // systemd-run ends once the unit has started, or says why it could not start it.
  auto run = run_for_output(command(job), kMaxManagerOutput, {}, ErrorOutput::kept);
  if (!run) return fail("systemd-run", run.error());
  if (run->exit_code != 0) {
    std::string text = "systemd-run: " + exit_text(*run);
    if (const auto line = last_line(run->output); !line.empty()) text += ": " + line;
    return fail(std::move(text));
  }
  return {};
}

Result<bool> SystemdLauncher::job_running(std::string_view prefix) {
  auto run = run_for_output({paths_.control.string(), "list-units", "--plain", "--no-legend", "--no-pager",
                             "--state=activating,active,deactivating,reloading", std::string(prefix) + "*"},
                            kMaxManagerOutput);
  if (!run) return fail("systemctl", run.error());
  if (run->exit_code != 0) return fail("systemctl: " + exit_text(*run));
  return !trim_ascii(run->output).empty();
}

std::vector<std::string> SystemdLauncher::command(const Job& job) const {
  const std::string append = "append:" + job.log.string();
  std::vector<std::string> command = {paths_.run.string(), "--unit=" + job.name, "--collect",
                                      // A shutdown waits for the job: it is stopped with a signal
                                      // that does not end it, and killed after the time-out.
                                      "-p", "KillSignal=SIGCONT", "-p",
                                      "TimeoutStopSec=" + std::to_string(kJobShutdownWait.count())};
  for (const auto& variable : job.environment) command.push_back("--setenv=" + variable);
  for (const char* stream : {"StandardOutput=", "StandardError="}) {
    command.push_back("-p");
    command.push_back(stream + append);
  }
  command.insert(command.end(), job.command.begin(), job.command.end());
  return command;
}

ProcessLauncher& process_launcher() {
  static SystemdLauncher launcher;
  return launcher;
}

Result<ProgramOutput> run_for_output(const std::vector<std::string>& arguments, std::size_t max_bytes,
                                     const std::vector<std::string>& environment, ErrorOutput errors) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  Fd reader(ends[0]);
  auto pid = spawn(arguments, ends[1], environment, errors);
  ::close(ends[1]);
  if (!pid) return fail(pid.error());
  ProgramOutput result;
  bool too_long = false;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(reader.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Read on to the end, so the program is not stopped by a full pipe.
    if (result.output.size() + static_cast<std::size_t>(n) > max_bytes) too_long = true;
    if (!too_long) result.output.append(chunk, static_cast<std::size_t>(n));
  }
  const int status = wait_for(*pid);
  if (too_long) return fail(os_error_text(EFBIG));
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace kvx::platform::os
