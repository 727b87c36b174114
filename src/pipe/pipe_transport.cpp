#include "pipe/pipe_transport.h"

#include <system_error>
#include <thread>

#include "common/os_error.h"
#include "common/text.h"
#include "ipc/request_handler.h"

namespace kvx::pipe {
namespace {

using std::chrono::milliseconds;

constexpr auto kClientLimit = std::chrono::seconds(2);
constexpr auto kPoll = milliseconds(10);
constexpr auto kRecover = milliseconds(100);
constexpr std::size_t kChunk = 1024;

// The client has 2 s to close its end after the reply; what it sends meanwhile is not read.
void wait_for_close(platform::LocalConnection& connection, const PipeTiming& timing) {
  const auto deadline = timing.clock->monotonic() + kClientLimit;
  for (;;) {
    if (!connection.available()) return;
    if (timing.clock->monotonic() >= deadline) return;
    timing.pause(kPoll);
  }
}

}  // namespace

PipeTiming sleeping_timing(const platform::Clock& clock) {
  return PipeTiming{&clock, [](milliseconds pause) { std::this_thread::sleep_for(pause); }};
}

std::optional<std::string> read_request_line(platform::LocalConnection& connection, const PipeTiming& timing) {
  const auto deadline = timing.clock->monotonic() + kClientLimit;
  std::string buffer;
  char chunk[kChunk];
  while (buffer.find('\n') == std::string::npos && buffer.size() <= kMaxRequestLine) {
    const auto waiting = connection.available();
    if (!waiting) break;  // the client has closed its end
    if (*waiting > 0) {
      const auto got = connection.read(chunk, std::min(*waiting, kChunk));
      if (!got || *got == 0) break;
      buffer.append(chunk, *got);
      continue;
    }
    // The deadline counts only while nothing is waiting: a client that keeps sending is read on.
    if (timing.clock->monotonic() >= deadline) return std::nullopt;
    timing.pause(kPoll);
  }
  if (const auto end = buffer.find('\n'); end != std::string::npos) buffer.resize(end);
  if (buffer.size() > kMaxRequestLine) return std::nullopt;
  return buffer;
}

void serve_connection(platform::LocalConnection& connection, ipc::PipeServer& server, const PipeTiming& timing) {
  auto line = read_request_line(connection, timing);
  if (!line) return;
  std::string reply;
  if (!valid_utf8(*line)) {
    reply = ipc::build_error_reply("invalid_request");
  } else {
    while (!line->empty() && line->back() == '\r') line->pop_back();
    reply = ipc::handle_pipe_request(*line, server, ipc::Caller{connection.caller_is_administrator()});
  }
  reply.push_back('\n');
  if (!connection.write(reply)) {
    timing.pause(kRecover);
    return;
  }
  wait_for_close(connection, timing);
}

void serve_next_client(platform::LocalListener& listener, ipc::PipeServer& server, const PipeTiming& timing) {
  auto connection = listener.accept();
  if (!connection) {
    timing.pause(kRecover);
    return;
  }
  serve_connection(**connection, server, timing);
}

Status start_pipe_server(std::unique_ptr<platform::LocalListener> listener, ipc::PipeServer server,
                         PipeTiming timing) {
  try {
    std::thread thread([listener = std::move(listener), server = std::move(server), timing = std::move(timing)]() mutable {
      for (;;) serve_next_client(*listener, server, timing);
    });
    thread.detach();
  } catch (const std::system_error& error) {
    return fail(os_error_text(error.code().value()));
  }
  return {};
}

}  // namespace kvx::pipe
