/*
 * Resolves host text to socket addresses and measures how long a TCP connect to one of them takes.
 * resolve turns numeric IPv4 or IPv6 text straight into an address; any other text goes to
 * getaddrinfo, and only the first answer is kept. time_connect opens a non-blocking socket and
 * starts the connect. Unless the connect finishes at once, it polls for writability until the
 * injected clock's deadline passes or the stop flag is set. The socket is closed as soon as the
 * outcome is known, so the connection only serves the timing.
 */
#include "platform/linux/tcp_connector.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "common/os_error.h"
#include "platform/linux/fd.h"

namespace kvx::platform::os {
namespace {

// The static_assert rejects, at compile time, any sockaddr type larger than SocketAddress's byte
// buffer.
template <typename SockAddr>
SocketAddress address_of(const SockAddr& sa) {
  SocketAddress address;
  static_assert(sizeof sa <= sizeof address.bytes);
  std::memcpy(address.bytes.data(), &sa, sizeof sa);
  address.length = sizeof sa;
  return address;
}

// IPv4 is tried first and then IPv6; neither attempt uses the resolver, so literal addresses never
// cause a name lookup.
std::optional<SocketAddress> literal_address(const std::string& host, std::uint16_t port) {
  sockaddr_in v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return address_of(v4);
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return address_of(v6);
  }
  return std::nullopt;
}

// EAI_SYSTEM means the real reason is in errno rather than in the resolver code.
std::string resolver_error_text(int code) {
  if (code == EAI_SYSTEM) return os_error_text(errno);
  return gai_strerror(code);
}

class SocketTcpConnector final : public TcpConnector {
 public:
  explicit SocketTcpConnector(const Clock& clock) : clock_(clock) {}

  Result<SocketAddress> resolve(std::string_view host_text, std::uint16_t port) override {
    const std::string host(host_text);
    if (auto literal = literal_address(host, port)) return *literal;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
      return fail(resolver_error_text(rc));
    }
    std::optional<SocketAddress> first;
    // Only the first entry is used, and it can be IPv4 or IPv6 since the family is unspecified. An
    // entry that does not fit into the byte buffer is treated as no address.
    if (found != nullptr && found->ai_addr != nullptr && found->ai_addrlen <= sizeof(SocketAddress::bytes)) {
      first.emplace();
      std::memcpy(first->bytes.data(), found->ai_addr, found->ai_addrlen);
      first->length = found->ai_addrlen;
    }
    // The list is freed on both outcomes; the copied address stays valid after this.
    freeaddrinfo(found);
    if (!first) return fail("no address");
    return *first;
  }

  Result<std::chrono::nanoseconds> time_connect(const SocketAddress& address, std::chrono::milliseconds limit,
                                                const std::atomic<bool>* stopping) override {
    const auto* sa = reinterpret_cast<const sockaddr*>(address.bytes.data());
    // The start is taken before the socket is created, so the measured time includes socket
    // creation.
    const auto start = clock_.monotonic();
    const auto deadline = start + limit;
    Fd socket(::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) return fail(os_error_text(errno));
    if (::connect(socket.get(), sa, address.length) != 0) {
      // An interrupted connect still proceeds in the background, so EINTR is waited on the same
      // way as EINPROGRESS.
      if (errno != EINPROGRESS && errno != EINTR) return fail(os_error_text(errno));
      if (auto connected = wait_connected(socket.get(), deadline, stopping); !connected) return fail(connected.error());
    }
    // A connect that succeeds at once, such as one to loopback, skips the wait entirely.
    const auto end = clock_.monotonic();
    socket.close();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
  }

 private:
  // Waits on the clock's deadline, so an injected clock decides when the limit is reached, in
  // slices short enough to see a stop soon.
  Status wait_connected(int fd, Instant deadline, const std::atomic<bool>* stopping) const {
    // The longest poll while a stop flag exists, so a stop request is seen within about 100 ms.
    constexpr std::chrono::milliseconds kStopSlice{100};
    for (;;) {
      if (stopping != nullptr && stopping->load()) return fail(os_error_text(ECANCELED));
      const auto now = clock_.monotonic();
      if (now >= deadline) return fail(os_error_text(ETIMEDOUT));
      // Rounding up keeps a sub-millisecond remainder from becoming a zero poll that would spin.
      // Example: 0.3 ms left polls for 1 ms.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      // Example: with 5 s left and a stop flag present, each poll lasts 100 ms before the flag and
      // the deadline are checked again.
      if (stopping != nullptr) left = std::min(left, kStopSlice);
      pollfd entry{fd, POLLOUT, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      // A poll that timed out loops back to recheck the stop flag and the deadline.
      if (ready == 0) continue;
      int error = 0;
      socklen_t size = sizeof error;
      // Once the socket is writable, SO_ERROR holds the connect's outcome, such as ECONNREFUSED,
      // with zero meaning connected.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return fail(os_error_text(errno));
      if (error != 0) return fail(os_error_text(error));
      return {};
    }
  }

  const Clock& clock_;
};

}  // namespace

std::unique_ptr<TcpConnector> make_tcp_connector(const Clock& clock) {
  return std::make_unique<SocketTcpConnector>(clock);
}

}  // namespace kvx::platform::os
