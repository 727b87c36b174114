/*
 * Starts the held-FUSE daemon as a child and reads its standard error: the mount counts as made
 * once it says "mounted", and each "held getattr" line counts one held request. Teardown releases,
 * stops and detaches, in that order.
 */
#include "support/held_fuse.h"

#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/temp_dir.h"

namespace kvx::test {

namespace fs = std::filesystem;

std::string let_users_allow_other(const fs::path& folder) {
  const auto conf = folder / "fuse.conf";
  write_file(conf, "user_allow_other\n");
  if (::mount(conf.c_str(), "/etc/fuse.conf", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("bind fuse.conf: ") + std::strerror(errno);
  }
  return "";
}

namespace {

int lines_saying(const std::string& text, const std::string& line) {
  int count = 0;
  // Counts only whole lines, because a match must end in a newline, so a line still being written
  // is not counted yet.
  for (std::size_t at = 0; (at = text.find(line + "\n", at)) != std::string::npos; at += line.size()) ++count;
  return count;
}

}  // namespace

HeldFuse::HeldFuse(unsigned user, const fs::path& mountpoint) : mountpoint_(mountpoint) {
  daemon_ = std::make_unique<Child>(
      std::vector<std::string>{KVX_HELD_FUSE_PATH, std::to_string(user), mountpoint.string()},
      std::vector<std::string>{"PATH=/usr/bin:/bin"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Polls every 10 ms for up to 15 seconds, and gives up early if the daemon exits without
  // mounting.
  while (!mounted_ && std::chrono::steady_clock::now() < deadline && !daemon_->wait_for_exit(std::chrono::milliseconds(0))) {
    mounted_ = lines_saying(daemon_->error_output(), "mounted") > 0;
    if (!mounted_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

HeldFuse::~HeldFuse() {
  let_go();
  // The daemon's end aborts its connection: whatever it still held fails at once.
  daemon_->signal(SIGTERM);
  (void)daemon_->wait_for_exit(std::chrono::seconds(5));
  daemon_.reset();
  // A lazy detach lets the mount go even while something still uses it.
  if (mounted_) ::umount2(mountpoint_.c_str(), MNT_DETACH);
}

int HeldFuse::held() { return lines_saying(daemon_->error_output(), "held getattr"); }

void HeldFuse::let_go() { daemon_->signal(SIGUSR1); }

}  // namespace kvx::test
