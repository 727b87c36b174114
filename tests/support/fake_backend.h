#pragma once
// The scriptable HTTPS backend of the tests (tests/support/fake_backend.py): answers scripted per
// path or decided by the test as each request arrives, every request recorded as the raw bytes
// that arrived, so header order can be checked.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/program.h"
#include "support/temp_dir.h"

namespace kvx::test {

// A file of tests/fixtures.
std::filesystem::path fixture_path(std::string_view relative);

// A python3 test server (a script of tests/support) presenting the certificate and key of that
// fixture stem ("tls/server"), working in the folder, once it has written the folder's "port".
struct ScriptServer {
  std::unique_ptr<Child> process;
  int port = 0;
};
ScriptServer start_script_server(const std::string& script, const std::string& certificate,
                                 const std::filesystem::path& folder, std::vector<std::string> arguments = {});

struct ScriptedAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  // When set, the body is this file's content, sent as it is read (for bodies too large to script).
  std::filesystem::path body_file{};
};

struct RecordedRequest {
  std::string raw;  // exactly as received
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  // The first header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

class FakeBackend {
 public:
  // Which certificate the server presents: one of the agent's trusted test CA, or one of a CA the
  // agent does not trust.
  enum class Certificate { trusted, untrusted };
  explicit FakeBackend(Certificate certificate = Certificate::trusted);
  ~FakeBackend();

  int port() const { return port_; }
  // "https://127.0.0.1:<port>".
  std::string base_url() const;
  // Answers requests to this path (query ignored) from now on.
  void script(const std::string& path, ScriptedAnswer answer);
  // Answers the next requests to this path with these answers in order, the last one repeated.
  void script_sequence(const std::string& path, std::vector<ScriptedAnswer> answers);
  // A JSON answer with status 200 and Content-Type application/json.
  void script_json(const std::string& path, const std::string& json, int status = 200);
  // Every request received so far from the first'th on (counted from 0), in arrival order.
  std::vector<RecordedRequest> requests(std::size_t first = 0) const;

  // Decides each request before the scripts do: an answer of its own, or nothing to leave the
  // request to the scripted answers. From now on every request waits for it; it runs on a thread
  // of the backend's, one request at a time, in arrival order. An empty responder ends that:
  // requests take the scripted answers again.
  using Responder = std::function<std::optional<ScriptedAnswer>(const RecordedRequest&)>;
  void respond(Responder responder);

 private:
  void write_routes() const;
  void answer_requests(std::stop_token stop, int next);

  struct Route {
    std::string path;
    std::vector<ScriptedAnswer> answers;
    std::uint64_t generation = 0;  // a new script starts the path's answers again
  };

  TempDir dir_;
  std::vector<Route> routes_;
  std::uint64_t generations_ = 0;
  std::unique_ptr<Child> server_;
  int port_ = 0;
  Responder responder_;
  std::jthread responder_thread_;  // last, so it ends before anything it uses
};

}  // namespace kvx::test
