#pragma once
// A user's FUSE mount whose daemon holds every attribute request unanswered until it is let go, as
// a share that stopped answering does. A request the kernel has handed to the daemon cannot be
// interrupted, not even by SIGKILL: the end lets every held request go, and the daemon's own end
// (or the test's) ends any still waiting.
#include <filesystem>
#include <memory>
#include <string>

#include "support/program.h"

namespace kvx::test {

// Lets users mount with allow_other by binding a fuse.conf saying so, written in `folder`, onto
// /etc/fuse.conf. Only in a private mount namespace: the host's file stays as it is. Returns what
// failed, or "".
std::string let_users_allow_other(const std::filesystem::path& folder);

class HeldFuse {
 public:
  // Mounted by `user` at `mountpoint`, a folder the user may write, with allow_other; check
  // mounted().
  HeldFuse(unsigned user, const std::filesystem::path& mountpoint);
  ~HeldFuse();  // lets go, ends the daemon, and detaches the mount
  HeldFuse(const HeldFuse&) = delete;
  HeldFuse& operator=(const HeldFuse&) = delete;

  bool mounted() const { return mounted_; }
  // Attribute requests held so far.
  int held();
  // Answers every request held and every one after it.
  void let_go();
  // What the daemon and fusermount3 said.
  std::string output() { return daemon_->error_output(); }

 private:
  std::filesystem::path mountpoint_;
  std::unique_ptr<Child> daemon_;
  bool mounted_ = false;
};

}  // namespace kvx::test
