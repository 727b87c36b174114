#include "platform/linux/process_launcher.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "common/os_error.h"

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
          "/usr/bin/dpkg",
          "-i",
          package.string()};
}

namespace os {
namespace {

class SpawnLauncher final : public ProcessLauncher {
 public:
  Status start_detached(const std::vector<std::string>& arguments) override {
    if (arguments.empty() || !arguments.front().starts_with('/')) return fail(os_error_text(EINVAL));
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (const int error = posix_spawn_file_actions_init(&actions); error != 0) return fail(os_error_text(error));
    // Nothing the agent holds open (the pipe, key files, sockets) reaches the child.
    int error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    if (error == 0) error = posix_spawn(&pid, argv.front(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return fail(os_error_text(error));
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {};
  }
};

}  // namespace

ProcessLauncher& process_launcher() {
  static SpawnLauncher launcher;
  return launcher;
}

}  // namespace os
}  // namespace kvx::platform
