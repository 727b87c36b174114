#pragma once
// An HTTPS server on 127.0.0.1 that misbehaves in one chosen way (tests/support/hostile_server.py),
// for the regression table of the agent's HTTPS client.
#include <memory>
#include <string>
#include <string_view>

#include "support/fake_backend.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kvx::test {

class HostileServer {
 public:
  // mode: one of the script's modes ("silence", "endless_body", ...); certificate: a fixture stem
  // such as "tls/server" (the trusted one) or "tls/expired-server".
  explicit HostileServer(std::string_view mode, std::string_view certificate = "tls/server");

  int port() const { return port_; }
  // "https://127.0.0.1:<port>".
  std::string base_url() const;
  // How many request heads it has read.
  int requests() const;

 private:
  TempDir dir_;
  std::unique_ptr<Child> server_;
  int port_ = 0;
};

}  // namespace kvx::test
