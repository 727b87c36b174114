#include "versions/server_url.h"

#include "common/text.h"

namespace kvx::versions {

std::optional<ServerEndpoint> parse_server_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  const auto authority = url.substr(0, url.find_first_of("#/?"));
  ServerEndpoint endpoint;
  const auto colon = authority.find(':');
  endpoint.host = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) {
    const auto port = parse_unsigned(authority.substr(colon + 1), 65535);
    if (!port) return std::nullopt;
    endpoint.port = static_cast<std::uint16_t>(*port);
  }
  // A bracketed IPv6 host is not supported; its first colon would lie inside the brackets.
  if (endpoint.host.empty() || endpoint.host.find('[') != std::string::npos) return std::nullopt;
  return endpoint;
}

}  // namespace kvx::versions
