/*
 * Runs a Python HTTPS server as a child process and talks to it only through files in a temporary
 * directory. routes.json holds the scripted answers for each path, and the server records each
 * request as requests/N.raw. When a responder is set, a file named responder appears, and a
 * background thread answers each new request in number order by writing answers/N.json. Every file
 * this side writes goes to a temporary name first and is then renamed. requests() parses the
 * recorded files back into RecordedRequest values.
 */
#include "support/fake_backend.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <thread>

#include "common/text.h"
#include "json/writer.h"

namespace kvx::test {
namespace fs = std::filesystem;

fs::path fixture_path(std::string_view relative) { return fs::path(KVX_TEST_FIXTURES) / relative; }

namespace {

// Splits at the first blank line; the body is everything after it, or empty if there is none. The
// first line gives the method and target, so "POST /v1/check HTTP/1.1" gives "POST" and
// "/v1/check". Each later line is split at its first colon, with the value trimmed.
RecordedRequest parse_request(std::string raw) {
  RecordedRequest request;
  const auto head_end = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, head_end);
  request.body = head_end == std::string::npos ? "" : raw.substr(head_end + 4);
  std::size_t line_start = 0;
  bool first = true;
  while (line_start <= head.size()) {
    auto line_end = head.find("\r\n", line_start);
    if (line_end == std::string::npos) line_end = head.size();
    const std::string line = head.substr(line_start, line_end - line_start);
    if (first) {
      const auto space = line.find(' ');
      request.method = line.substr(0, space);
      request.target = line.substr(space + 1, line.rfind(' ') - space - 1);
      first = false;
    } else {
      const auto colon = line.find(':');
      request.headers.emplace_back(line.substr(0, colon), std::string(trim_ascii(line.substr(colon + 1))));
    }
    // Skips the two CRLF bytes; once this passes the end of the head, the loop stops.
    line_start = line_end + 2;
  }
  request.raw = std::move(raw);
  return request;
}

// The body is sent as lowercase hex so that any bytes fit in the JSON text; the delay is sent as
// whole milliseconds.
json::Value answer_value(const ScriptedAnswer& answer) {
  auto headers = json::Value::array();
  for (const auto& [name, value] : answer.headers) headers.push(json::Value::array().push(name).push(value));
  return json::Value::object()
      .set("status", answer.status)
      .set("headers", std::move(headers))
      .set("body_hex", hex_lower(answer.body))
      .set("delay_ms", static_cast<std::uint64_t>(answer.delay.count()))
      .set("body_file", answer.body_file.string());
}

}  // namespace

// Names match ignoring ASCII case, and the first match wins when a header repeats.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

ScriptServer start_script_server(const std::string& script, const std::string& certificate, const fs::path& folder,
                                 std::vector<std::string> arguments) {
  // The script gets the certificate, its key and the shared folder, then any extra arguments; -B
  // stops Python from writing bytecode files.
  std::vector<std::string> argv{"/usr/bin/python3", "-B", script, fixture_path(certificate + ".crt").string(),
                                fixture_path(certificate + ".key").string(), folder.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ScriptServer server{std::make_unique<Child>(argv, std::vector<std::string>{"PATH=/usr/bin:/bin"}), 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The server signals that it is ready by writing its port into the folder. Waiting throws after
  // 20 seconds, or as soon as the child has exited, with the child's error output in the message.
  while (!fs::exists(folder / "port")) {
    if (std::chrono::steady_clock::now() > deadline || server.process->wait_for_exit(std::chrono::milliseconds(0))) {
      throw std::runtime_error(script + " did not start: " + server.process->error_output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  server.port = std::stoi(read_file(folder / "port"));
  return server;
}

FakeBackend::FakeBackend(Certificate certificate) {
  // The routes are written first, so routes.json exists as an empty object before the server
  // starts.
  write_routes();
  auto server = start_script_server(KVX_FAKE_BACKEND_SCRIPT,
                                    certificate == Certificate::trusted ? "tls/server" : "tls/other-server", dir_.path());
  server_ = std::move(server.process);
  port_ = server.port;
}

FakeBackend::~FakeBackend() = default;

std::string FakeBackend::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void FakeBackend::script(const std::string& path, ScriptedAnswer answer) {
  script_sequence(path, {std::move(answer)});
}

void FakeBackend::script_sequence(const std::string& path, std::vector<ScriptedAnswer> answers) {
  // Scripting a path again replaces its earlier answers; the generation counter rises on every
  // call, so a replaced route always carries a new number, even with identical answers.
  std::erase_if(routes_, [&](const Route& route) { return route.path == path; });
  routes_.push_back({path, std::move(answers), ++generations_});
  write_routes();
}

void FakeBackend::script_json(const std::string& path, const std::string& json, int status) {
  script(path, {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = json});
}

void FakeBackend::write_routes() const {
  auto routes = json::Value::object();
  for (const auto& route : routes_) {
    auto answers = json::Value::array();
    for (const auto& answer : route.answers) answers.push(answer_value(answer));
    routes.set(route.path, json::Value::object().set("generation", route.generation).set("answers", std::move(answers)));
  }
  // Because of the write and rename, the server never reads a half-written routes file.
  write_file(dir_ / "routes.tmp", routes.dump());
  fs::rename(dir_ / "routes.tmp", dir_ / "routes.json");
}

void FakeBackend::respond(Responder responder) {
  // Assigning an empty jthread requests a stop on the old thread and joins it, so no two answering
  // threads run at once.
  responder_thread_ = {};  // ends the thread of an earlier responder
  fs::remove(dir_ / "responder");
  responder_ = std::move(responder);
  // An empty responder only turns answering off.
  if (!responder_) return;
  fs::create_directories(dir_ / "answers");
  // Counted before the server can see the responder: the server looks for it before it records a
  // request, so every request that waits comes after these.
  int next = 0;
  while (fs::exists(dir_ / "requests" / (std::to_string(next) + ".raw"))) ++next;
  write_file(dir_ / "responder", "");
  responder_thread_ = std::jthread([this, next](std::stop_token stop) { answer_requests(stop, next); });
}

void FakeBackend::answer_requests(std::stop_token stop, int next) {
  // Polls every 5 ms for the next numbered request; the stop token, set by respond or by
  // destruction of the thread, ends the loop.
  while (!stop.stop_requested()) {
    const auto raw = dir_ / "requests" / (std::to_string(next) + ".raw");
    if (!fs::exists(raw)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const auto answer = responder_(parse_request(read_file(raw)));
    const auto name = std::to_string(next);
    // When the responder returns nothing, an object marked scripted is written in place of an
    // answer.
    write_file(dir_ / "answers" / (name + ".tmp"),
               answer ? answer_value(*answer).dump() : json::Value::object().set("scripted", true).dump());
    fs::rename(dir_ / "answers" / (name + ".tmp"), dir_ / "answers" / (name + ".json"));
    ++next;
  }
}

// Reads from `first` up to the first missing number, so a gap ends the list.
std::vector<RecordedRequest> FakeBackend::requests(std::size_t first) const {
  std::vector<RecordedRequest> recorded;
  for (std::size_t n = first; fs::exists(dir_ / "requests" / (std::to_string(n) + ".raw")); ++n) {
    recorded.push_back(parse_request(read_file(dir_ / "requests" / (std::to_string(n) + ".raw"))));
  }
  return recorded;
}

}  // namespace kvx::test
