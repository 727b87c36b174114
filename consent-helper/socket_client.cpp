// The helper's own client of the agent's socket; it shares no code with the agent.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "consent_helper.h"

namespace consent_helper {
namespace {

// The connect is non-blocking: a blocking one waits without limit while the agent's backlog is full.
// Every failure is worth another try: the agent not there yet, busy with another client, its
// socket folder not made yet or not yet open to us all look alike from here.
int connect_with_retries(const std::string& path, const RetryClock& clock) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto deadline = clock.now() + std::chrono::seconds(5);
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
      }
      ::close(fd);
    }
    if (clock.now() >= deadline) return -1;
    clock.pause(std::chrono::milliseconds(5));
  }
}

}  // namespace

RetryClock real_retry_clock() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
}

std::optional<std::string> exchange_over_socket(const std::string& socket_path, const std::string& request_line,
                                                const RetryClock& clock) {
  const int fd = connect_with_retries(socket_path, clock);
  if (fd < 0) return std::nullopt;
  std::string_view rest = request_line;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string reply;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != ECONNRESET) {
      ::close(fd);
      return std::nullopt;
    }
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
    if (const auto end = reply.find('\n'); end != std::string::npos) {
      reply.resize(end + 1);
      break;
    }
  }
  ::close(fd);
  return reply;
}

}  // namespace consent_helper
