#pragma once
// The local endpoint as a Unix stream socket whose mode lets every local user connect. The first
// instance holds an exclusive lock beside it for the life of the process.
#include <filesystem>
#include <memory>

#include "common/result.h"
#include "platform/local_socket.h"

namespace kvx::platform::os {

inline constexpr const char* kServiceSocketPath = "/run/kestovane/Kestovane.sock";

// Creates the socket's folder when missing (mode 0755) and insists on it being owned by this
// process's user with that mode; takes the lock "<name>.lock"; replaces a stale socket; binds,
// opens the socket to all local users and listens. Errors are os error texts.
Result<std::unique_ptr<LocalListener>> listen_local_socket(const std::filesystem::path& socket_path);

// The same, behind the platform's interface.
LocalSockets& system_local_sockets();

}  // namespace kvx::platform::os
