#include "platform/linux/process_launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/os_error.h"
#include "platform/linux/fd.h"

extern char** environ;

namespace kvx::platform {

std::vector<std::string> package_install_command(std::string_view version, const std::filesystem::path& package,
                                                 const std::filesystem::path& log) {
  const std::string append = "append:" + log.string();
  return {"/usr/bin/systemd-run",
          "--unit=kestovane-update-" + std::string(version),
          "--collect",
          "--setenv=DEBIAN_FRONTEND=noninteractive",
          "-p",
          "StandardOutput=" + append,
          "-p",
          "StandardError=" + append,
          "/usr/bin/apt-get",
          "install",
          "-y",
          "--no-remove",
          "-o",
          "Dpkg::Options::=--force-confdef",
          "-o",
          "Dpkg::Options::=--force-confold",
          package.string()};
}

namespace os {
namespace {

// Starts the program with standard output on `output` (when given) and standard input and error
// on /dev/null, or with the agent's own three; nothing else the agent holds open (the pipe, key
// files, sockets) reaches the child.
Result<pid_t> spawn(const std::vector<std::string>& arguments, std::optional<int> output) {
  if (arguments.empty() || !arguments.front().starts_with('/')) return fail(os_error_text(EINVAL));
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (const int error = posix_spawn_file_actions_init(&actions); error != 0) return fail(os_error_text(error));
  int error = 0;
  if (output) {
    error = posix_spawn_file_actions_adddup2(&actions, *output, STDOUT_FILENO);
    if (error == 0) error = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (error == 0) error = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  if (error == 0) error = posix_spawn(&pid, argv.front(), &actions, nullptr, argv.data(), environ);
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

class SpawnLauncher final : public ProcessLauncher {
 public:
  Status start_detached(const std::vector<std::string>& arguments) override {
    auto pid = spawn(arguments, std::nullopt);
    if (!pid) return fail(pid.error());
    std::thread([pid = *pid] { (void)wait_for(pid); }).detach();
    return {};
  }
};

}  // namespace

ProcessLauncher& process_launcher() {
  static SpawnLauncher launcher;
  return launcher;
}

Result<ProgramOutput> run_for_output(const std::vector<std::string>& arguments, std::size_t max_bytes) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  Fd reader(ends[0]);
  auto pid = spawn(arguments, ends[1]);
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

}  // namespace os
}  // namespace kvx::platform
