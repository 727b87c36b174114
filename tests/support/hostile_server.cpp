/*
 * Runs the hostile server script in one chosen mode with a private folder, and reads from that
 * folder's log how many requests it took.
 */
#include "support/hostile_server.h"

#include <algorithm>

namespace kvx::test {

HostileServer::HostileServer(std::string_view mode, std::string_view certificate) {
  auto server = start_script_server(KVX_HOSTILE_SERVER_SCRIPT, std::string(certificate), dir_.path(),
                                    {std::string(mode)});
  server_ = std::move(server.process);
  port_ = server.port;
}

std::string HostileServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

int HostileServer::requests() const {
  // No log yet means no request read.
  if (!std::filesystem::exists(dir_ / "requests")) return 0;
  const auto log = read_file(dir_ / "requests");
  return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
}

}  // namespace kvx::test
