#pragma once
// Runs a check in a child process with a private mount namespace of its own, so that what it
// mounts never reaches the test process or the host.
#include <functional>

namespace kvx::test {

// True when the child could enter the namespace and `check` returned true there.
bool in_private_mount_namespace(const std::function<bool()>& check);

// Bind-mounts a folder or file onto itself, making it a mount point (in the current namespace).
bool bind_onto_itself(const char* path);

}  // namespace kvx::test
