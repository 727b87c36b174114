#pragma once
// One TCP connection opened and closed at once, to time the way to a server.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace kvx::platform {

// An address in the form the system's socket calls take it.
struct SocketAddress {
  std::array<std::uint8_t, 28> bytes{};  // room for an IPv6 address
  std::uint32_t length = 0;
};

class TcpConnector {
 public:
  virtual ~TcpConnector() = default;
  // A literal IPv4 or IPv6 host is used as it stands; any other host goes through the system's
  // resolver, whose first stream address is used. Errors: the resolver's text, or "no address".
  virtual Result<SocketAddress> resolve(std::string_view host, std::uint16_t port) = 0;
  // Opens one connection within the limit and closes it without sending or receiving anything;
  // returns how long the connect took on the connector's monotonic clock. Errors are os error
  // texts (a limit reached gives the system's time-out error). Once `stopping` is set, when given,
  // the wait ends within a tenth of a second with the system's cancellation error.
  virtual Result<std::chrono::nanoseconds> time_connect(const SocketAddress& address, std::chrono::milliseconds limit,
                                                        const std::atomic<bool>* stopping) = 0;
};

}  // namespace kvx::platform
