// A FUSE file system of one empty folder that takes every attribute request and holds it
// unanswered, as a daemon that stopped answering holds it, until it gets SIGUSR1; from then on it
// answers them, the held ones first. A request the daemon has taken cannot be interrupted, not
// even by SIGKILL of the process that made it. Started as root, it becomes the user given and
// mounts through fusermount3 with allow_other, as a user's own mount is made. Standard error says
// "mounted" once the mount is there and "held getattr" for each request it holds.
//
//   kvx_test_held_fuse UID MOUNTPOINT
#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::mutex guard;
bool released = false;              // guarded
std::vector<fuse_req_t> held;       // guarded

void say(const char* line) {
  std::fprintf(stderr, "%s\n", line);
  std::fflush(stderr);
}

void answer(fuse_req_t req) {
  struct stat st {};
  st.st_ino = FUSE_ROOT_ID;
  st.st_mode = S_IFDIR | 0755;
  st.st_nlink = 2;
  st.st_uid = getuid();
  st.st_gid = getgid();
  fuse_reply_attr(req, &st, 0);
}

void held_getattr(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
  const std::lock_guard lock(guard);
  if (released) {
    answer(req);
    return;
  }
  held.push_back(req);
  say("held getattr");
}

void no_entries(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENOENT); }

void empty_listing(fuse_req_t req, fuse_ino_t, size_t, off_t, fuse_file_info*) { fuse_reply_buf(req, nullptr, 0); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    say("usage: kvx_test_held_fuse UID MOUNTPOINT");
    return 2;
  }
  const auto user = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  sigset_t release_signal;
  sigemptyset(&release_signal);
  sigaddset(&release_signal, SIGUSR1);
  // Blocked in every thread: taken only by the wait below.
  if (sigprocmask(SIG_BLOCK, &release_signal, nullptr) != 0 || setgroups(0, nullptr) != 0 ||
      setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0) {
    std::fprintf(stderr, "cannot become user %u: %s\n", user, std::strerror(errno));
    return 1;
  }
  // Once the test is gone, nothing may stay held: the daemon's end ends every request.
  prctl(PR_SET_PDEATHSIG, SIGKILL);

  fuse_lowlevel_ops ops{};
  ops.lookup = no_entries;
  ops.getattr = held_getattr;
  ops.readdir = empty_listing;
  char program[] = "kvx_test_held_fuse";
  char allow_other[] = "-oallow_other,fsname=held";
  char* args_text[] = {program, allow_other, nullptr};
  fuse_args args = FUSE_ARGS_INIT(2, args_text);
  fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  if (session == nullptr) return 1;
  if (fuse_session_mount(session, argv[2]) != 0) {
    fuse_session_destroy(session);
    return 1;
  }
  say("mounted");
  std::thread serving([session] { fuse_session_loop(session); });
  int signal_number = 0;
  sigwait(&release_signal, &signal_number);
  {
    const std::lock_guard lock(guard);
    released = true;
    for (const fuse_req_t req : held) answer(req);
    held.clear();
  }
  serving.join();  // until the mount goes
  fuse_session_unmount(session);
  fuse_session_destroy(session);
  return 0;
}
