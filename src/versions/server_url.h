#pragma once
// Host and port of the backend server's base URL, for the latency probe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvx::versions {

struct ServerEndpoint {
  std::string host;  // as written in the URL
  std::uint16_t port = 443;
  bool operator==(const ServerEndpoint&) const = default;
};

std::optional<ServerEndpoint> parse_server_url(std::string_view url);

}  // namespace kvx::versions
