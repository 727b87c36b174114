/*
 * Runs checks in a forked child that unshares its mount namespace, and reports back only its exit
 * status.
 */
#include "support/mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvx::test {

bool in_private_mount_namespace(const std::function<bool()>& check) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // Marking every mount private keeps later mounts from propagating back into a shared parent
    // namespace.
    const bool entered = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    _exit(entered && check() ? 0 : 1);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool bind_onto_itself(const char* path) { return mount(path, path, nullptr, MS_BIND, nullptr) == 0; }

}  // namespace kvx::test
