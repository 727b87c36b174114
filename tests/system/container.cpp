/*
 * Boots a copy of a root tree as a systemd container and runs commands inside it for system tests.
 * The launch shell first joins a fresh cgroup in each host hybrid hierarchy, then an unshare gives
 * systemd-nspawn its own /run, and boot waits until systemd reports running or degraded. Commands
 * enter the init's namespaces with nsenter, so init_pid_ must be set first. Shutting down stops
 * nspawn with SIGTERM, kills what remains in the cgroups, removes them and reports anything left
 * on the host.
 */
#include "container.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace kvx::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The only environment entry that the launcher and every command get.
constexpr const char* kPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// The host's hybrid hierarchies that exist here: systemd inside needs a cgroup of its own in each.
std::vector<fs::path> hierarchies() {
  std::vector<fs::path> found;
  for (const char* path : {"/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified"}) {
    if (fs::exists(fs::path(path) / "cgroup.procs")) found.emplace_back(path);
  }
  return found;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  // Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The container's init: the child of the nspawn process.
int child_of(int pid) {
  // Reads the first pid in the children list of the process's main thread, giving -1 when there is
  // none or the file cannot be read.
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  int child = -1;
  in >> child;
  return child;
}

constexpr const char* kNspawnState = "/run/systemd/nspawn";

// The test's containers, numbered for their cgroups and machine names.
std::atomic<int> g_containers = 0;

// Ends whatever is still in a cgroup or below it, then removes the groups, deepest first; returns
// a line for each group that could not be removed.
std::string remove_cgroup(const fs::path& group) {
  std::string left;
  if (!fs::exists(group)) return left;
  std::error_code ec;
  std::vector<fs::path> folders{group};
  // Directories come out before their contents, so walking the list backwards removes children
  // first.
  for (fs::recursive_directory_iterator it(group, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) folders.push_back(it->path());
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    // rmdir fails with EBUSY while processes remain, so each retry kills the listed ones and
    // waits; one 10-second deadline covers all groups.
    while (rmdir(it->c_str()) != 0 && errno == EBUSY && std::chrono::steady_clock::now() < deadline) {
      std::ifstream procs(*it / "cgroup.procs");
      for (int pid = 0; procs >> pid;) kill(pid, SIGKILL);
      std::this_thread::sleep_for(50ms);
    }
    if (fs::exists(*it)) left += "cgroup " + it->string() + ": " + std::strerror(errno) + "\n";
  }
  return left;
}

}  // namespace

Container::Container(const fs::path& root, const fs::path& archives, const fs::path& shared,
                     const std::vector<std::pair<std::string, std::string>>& extra)
    : tree_(dir_ / "root"),
      archives_(archives),
      shared_(shared),
      cgroup_("kvx-system-test-" + std::to_string(getpid()) + "-" + std::to_string(++g_containers)),
      host_had_nspawn_state_(fs::exists(kNspawnState)) {
  // cp -a keeps the tree's ownership, modes and links; a failure is kept in boot_failure_ and
  // nothing is booted.
  const auto copied = run_program({"/bin/cp", "-a", root.string(), tree_.string()});
  if (copied.exit_code != 0) {
    boot_failure_ = "copy the root: " + copied.err;
    return;
  }
  for (const auto& [path, content] : extra) write_file(host_path(path), content);
  fs::create_directories(archives / "partial");
  boot();
}

bool Container::boot() {
  // What the last boot's systemd left of its cgroups is empty by now.
  for (const auto& hierarchy : hierarchies()) (void)remove_cgroup(hierarchy / cgroup_);
  const fs::path console = dir_ / "console.log";
  std::string script;
  for (const auto& hierarchy : hierarchies()) {
    const std::string group = (hierarchy / cgroup_).string();
    // $$ is the shell's pid, which every later exec keeps, so nspawn and all it starts stay in
    // these groups.
    script += "mkdir -p " + group + " && echo $$ > " + group + "/cgroup.procs && ";
  }
  const std::string nspawn = "exec systemd-nspawn -D " + quoted(tree_.string()) +
                             " --boot --register=no --keep-unit -M " + cgroup_ + " --console=read-only" +
                             " --bind-ro=" + quoted(shared_.string() + ":/srv/shared") +
                             " --bind=" + quoted(archives_.string() + ":/var/cache/apt/archives") + " >>" +
                             quoted(console.string()) + " 2>&1";
  // Inside a private mount namespace, nspawn's writes under /run go to a tmpfs of its own.
  script += "exec unshare --mount --propagation private -- sh -c " +
            quoted("mount -t tmpfs -o mode=0755 tmpfs /run && " + nspawn);
  launcher_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", script}, std::vector<std::string>{kPath});

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && !launcher_->wait_for_exit(0ms)) {
    // Since sh, unshare and the inner sh each exec, the launcher's pid becomes nspawn's, and its
    // child is the container's init.
    const int init = child_of(launcher_->pid());
    if (init > 0) {
      // run enters this pid's namespaces, so it is set before the query and cleared again while
      // systemd is still starting.
      init_pid_ = init;
      const auto state = run({"systemctl", "is-system-running"}).out;
      if (state == "running\n" || state == "degraded\n") return true;
      init_pid_ = -1;
    }
    std::this_thread::sleep_for(100ms);
  }
  std::ifstream in(console);
  // The console log and the launcher's standard error together show why the boot failed.
  boot_failure_ = "systemd did not reach running: " + std::string(std::istreambuf_iterator<char>(in), {}) +
                  launcher_->error_output();
  return false;
}

bool Container::wait_for_power_off(std::chrono::seconds limit) {
  // On success the launcher is already reaped, so dropping it sends no kill.
  if (!launcher_ || !launcher_->wait_for_exit(limit)) return false;
  launcher_.reset();
  init_pid_ = -1;
  return true;
}

Container::~Container() {
  if (const auto left = shut_down(); !left.empty()) std::fprintf(stderr, "system test: left on the host:\n%s", left.c_str());
}

std::string Container::shut_down() {
  if (launcher_) {
    // nspawn turns SIGTERM into an orderly shutdown of the container; the Child kills it otherwise.
    launcher_->signal(SIGTERM);
    (void)launcher_->wait_for_exit(60s);
    launcher_.reset();
  }
  init_pid_ = -1;
  std::string left;
  for (const auto& hierarchy : hierarchies()) left += remove_cgroup(hierarchy / cgroup_);
  // Reported only when the host had no such folder before this container.
  if (!host_had_nspawn_state_ && fs::exists(kNspawnState)) left += std::string(kNspawnState) + "\n";
  return left;
}

ProgramRun Container::run(const std::vector<std::string>& argv, const std::string& stdin_text) const {
  // No command may hang the test: apt, dpkg and a restart all finish well within the bound.
  std::vector<std::string> command = {"/usr/bin/timeout", "--kill-after=5", "300", "/usr/bin/nsenter", "--target",
                                      std::to_string(init_pid_), "--mount", "--uts", "--ipc", "--pid", "--cgroup", "--",
                                      "/usr/bin/env", "-i", kPath};
  // timeout stops the command after 300 seconds and kills it 5 seconds later, and env -i leaves
  // only PATH in its environment.
  command.insert(command.end(), argv.begin(), argv.end());
  // run_program also gets only PATH, so nothing of the test's environment reaches nsenter.
  return run_program(command, stdin_text, {kPath}, true);
}

ProgramRun Container::shell(const std::string& script) const { return run({"sh", "-c", script}); }

// relative_path drops the leading slash, so /etc/hosts maps to tree_/etc/hosts.
fs::path Container::host_path(const fs::path& inside) const { return tree_ / inside.relative_path(); }

}  // namespace kvx::test
