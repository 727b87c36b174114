/*
 * Builds the service's local endpoint as a Unix stream socket and wraps each accepted client as a
 * connection. listen_local_socket checks that the path fits in sockaddr_un, checks the parent
 * folder, takes the lock file beside the socket, and only then removes an old socket and binds a
 * new one. The returned listener keeps that lock for its whole life. accept records the peer's uid
 * through SO_PEERCRED and sets a two-second send timeout before it hands out a SocketConnection.
 * Its poll, recv and send calls retry when interrupted by a signal (EINTR).
 */
#include "platform/linux/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "common/os_error.h"
#include "platform/fs.h"
#include "platform/linux/fd.h"

namespace kvx::platform::os {
namespace {

// Reads errno when called, so call it right after the failing system call, before anything else
// can change errno.
std::unexpected<std::string> last_error() { return fail(os_error_text(errno)); }

class SocketConnection final : public LocalConnection {
 public:
  SocketConnection(Fd fd, std::optional<uid_t> peer_uid) : fd_(std::move(fd)), peer_uid_(peer_uid) {}

  // A zero-timeout poll first, then FIONREAD. Bytes still queued are reported even after a
  // hang-up, so the peer's last message can be read before the closed connection shows up as
  // EPIPE. Zero means nothing is waiting and the connection is still open.
  Result<std::size_t> available() override {
    pollfd entry{fd_.get(), POLLIN | POLLRDHUP, 0};
    int ready;
    do {
      ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return last_error();
    int waiting = 0;
    if (::ioctl(fd_.get(), FIONREAD, &waiting) != 0) return last_error();
    if (waiting > 0) return static_cast<std::size_t>(waiting);
    if (entry.revents & (POLLHUP | POLLERR | POLLRDHUP)) return fail(os_error_text(EPIPE));
    return 0;
  }

  void wait_for_input(std::chrono::milliseconds limit) override { (void)poll_for(POLLIN | POLLRDHUP, limit); }

  // True on hang-up, error or peer shutdown within the limit. An interrupted poll gives false. Any
  // other poll failure gives true, because poll_for turns it into POLLERR.
  bool wait_for_close(std::chrono::milliseconds limit) override {
    return (poll_for(POLLRDHUP, limit) & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
  }

  Result<std::size_t> read(char* buffer, std::size_t max) override {
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buffer, max, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return last_error();
    }
  }

  // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. A partial send, as when the
  // two-second send timeout expires part-way through, is reported as ETIMEDOUT, and the unsent
  // rest is not retried.
  Status write(std::string_view bytes) override {
    ssize_t n;
    do {
      n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return last_error();
    if (static_cast<std::size_t>(n) != bytes.size()) return fail(os_error_text(ETIMEDOUT));
    return {};
  }

  // Only root counts: membership of sudo or adm groups is not elevation.
  bool caller_is_administrator() const override { return peer_uid_ && *peer_uid_ == 0; }
  // Empty when the peer's credentials could not be read at accept.
  std::optional<std::uint32_t> caller_user() const override { return peer_uid_; }

 private:
  // The events that came within the limit; a failed poll counts as a hang-up.
  short poll_for(short events, std::chrono::milliseconds limit) {
    pollfd entry{fd_.get(), events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
    if (ready < 0) return errno == EINTR ? 0 : POLLERR;
    return entry.revents;
  }

  Fd fd_;
  std::optional<uid_t> peer_uid_;
};

class SocketListener final : public LocalListener {
 public:
  SocketListener(FileLock lock, Fd socket) : lock_(std::move(lock)), socket_(std::move(socket)) {}

  Result<std::unique_ptr<LocalConnection>> accept() override {
    const int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return last_error();
    Fd client(fd);
    // Credentials are taken at once; without them the caller counts as not elevated.
    std::optional<uid_t> peer_uid;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The length check rejects a reply that did not fill the whole ucred.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && length == sizeof credentials) {
      peer_uid = credentials.uid;
    }
    // A client that never reads must not hold the single server thread.
    const timeval limit{2, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return last_error();
    return std::unique_ptr<LocalConnection>(new SocketConnection(std::move(client), peer_uid));
  }

 private:
  FileLock lock_;  // held for the life of the listener: the first-instance flag
  Fd socket_;
};

// chmod follows mkdir because the umask may have cleared mode bits. lstat rather than stat makes a
// symlink in the folder's place fail the directory test. The 07777 mask also rejects setuid,
// setgid and sticky bits, so the mode must be exactly 0755.
Status prepare_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0755) == 0) {
    if (::chmod(folder.c_str(), 0755) != 0) return last_error();
  } else if (errno != EEXIST) {
    return last_error();
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0755) {
    return fail(folder.string() + ": not a folder of the service's user with mode 0755");
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<LocalListener>> listen_local_socket(const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = socket_path.native();
  // sun_path must also hold the terminating NUL, so on Linux, where sun_path is 108 bytes, at most
  // 107 characters fit. An empty path is rejected too.
  if (text.empty() || text.size() >= sizeof address.sun_path) return fail(os_error_text(ENAMETOOLONG));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

  auto folder = socket_path.parent_path();
  // A bare file name means the current directory.
  if (folder.empty()) folder = ".";
  if (auto prepared = prepare_folder(folder); !prepared) return fail(prepared.error());

  auto lock_path = socket_path;
  // "Kestovane.sock" becomes "Kestovane.lock".
  lock_path.replace_extension("lock");
  auto lock = FileLock::acquire(lock_path);
  if (!lock) return fail(lock.error());

  // Only the lock holder may remove what an earlier run left, and only a socket.
  struct stat st {};
  // A missing path is fine. Anything other than a socket is left in place, and bind then fails on
  // it with EADDRINUSE.
  if (::lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && ::unlink(socket_path.c_str()) != 0) {
    return last_error();
  }

  const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_fd < 0) return last_error();
  Fd socket(socket_fd);
  // With umask 077 the socket file is created owner-only. It is widened to 0666 only after bind
  // succeeds. bind's errno is saved before umask is restored.
  const mode_t previous = ::umask(077);
  const int bound = ::bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_errno = errno;
  ::umask(previous);
  if (bound != 0) return fail(os_error_text(bind_errno));
  if (::chmod(socket_path.c_str(), 0666) != 0) return last_error();
  // Backlog of one pending connection.
  if (::listen(socket_fd, 1) != 0) return last_error();
  return std::unique_ptr<LocalListener>(new SocketListener(std::move(*lock), std::move(socket)));
}

// Function-local static: one instance per process, built on first use.
LocalSockets& system_local_sockets() {
  class SystemLocalSockets final : public LocalSockets {
   public:
    Result<std::unique_ptr<LocalListener>> listen(const std::filesystem::path& socket_path) override {
      return listen_local_socket(socket_path);
    }
  };
  static SystemLocalSockets sockets;
  return sockets;
}

}  // namespace kvx::platform::os
