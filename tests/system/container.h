#pragma once
// A Debian root booted with systemd as its PID 1 (systemd-nspawn) on a machine whose own PID 1 is
// not systemd: the launcher gets cgroups of its own in both hierarchies and a private mount
// namespace with a fresh /run, and the container shares the host's network, so a test backend on
// loopback is reachable from inside. Nothing is left on the host when it is gone. Each container
// has cgroups and a machine name of its own, so that several run at once.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/temp_dir.h"

namespace kvx::test {

class Container {
 public:
  // Copies the root and boots the copy; `archives` is the folder for apt's downloaded packages;
  // `shared` is visible read-only inside at /srv/shared. Files of `extra` (path inside, content)
  // are written into the copy before it boots.
  Container(const std::filesystem::path& root, const std::filesystem::path& archives,
            const std::filesystem::path& shared,
            const std::vector<std::pair<std::string, std::string>>& extra);
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // Whether systemd inside reached "running" (or "degraded").
  bool booted() const { return init_pid_ > 0; }
  // After a power-off inside (systemctl poweroff): whether the container's systemd ended within the
  // time. Then boot() starts the same tree again.
  bool wait_for_power_off(std::chrono::seconds limit);
  // Boots the tree, as the constructor does; false, with boot_failure() set, when systemd did not
  // reach running.
  bool boot();
  // What went wrong while booting, with the console's output.
  const std::string& boot_failure() const { return boot_failure_; }

  // Runs a command inside, as root, with a minimal environment.
  ProgramRun run(const std::vector<std::string>& argv, const std::string& stdin_text = "") const;
  // Runs "sh -c script" inside.
  ProgramRun shell(const std::string& script) const;
  // A file of the container's tree, read from the host.
  std::filesystem::path host_path(const std::filesystem::path& inside) const;

  // Shuts the container down and removes its cgroups, ending what is still in them; returns what
  // it left on the host, one line each, or nothing. The destructor does the same.
  std::string shut_down();

 private:

  TempDir dir_;
  std::filesystem::path tree_;
  std::filesystem::path archives_, shared_;
  std::string cgroup_;
  std::unique_ptr<Child> launcher_;
  int init_pid_ = -1;
  bool host_had_nspawn_state_ = false;  // /run/systemd/nspawn before the boot
  std::string boot_failure_;
};

}  // namespace kvx::test
