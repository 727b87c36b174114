/*
 * Runs the local pipe server on a detached thread that accepts one client at a time, reads a
 * single request line, hands it to the request handler and writes back one reply line. All timing
 * goes through PipeTiming, so the 2 s client limit, the 10 ms polls and the 100 ms recovery pauses
 * can be driven by a fake clock. After replying, the server waits up to 2 s for the client to
 * close before it takes the next one.
 */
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
void wait_for_close(platform::LocalConnection& connection, PipeTiming& timing) {
  const auto deadline = timing.now() + kClientLimit;
  // The loop ends as soon as the client closes or the 2 s deadline passes; each round waits at
  // most 10 ms.
  while (!timing.wait_for_close(connection, kPoll) && timing.now() < deadline) {
  }
}

class RealTiming final : public PipeTiming {
 public:
  explicit RealTiming(const platform::Clock& clock) : clock_(clock) {}
  platform::Instant now() const override { return clock_.monotonic(); }
  void pause(milliseconds length) override { std::this_thread::sleep_for(length); }
  void wait_for_input(platform::LocalConnection& connection, milliseconds limit) override {
    connection.wait_for_input(limit);
  }
  bool wait_for_close(platform::LocalConnection& connection, milliseconds limit) override {
    return connection.wait_for_close(limit);
  }

 private:
  const platform::Clock& clock_;
};

}  // namespace

std::unique_ptr<PipeTiming> real_timing(const platform::Clock& clock) { return std::make_unique<RealTiming>(clock); }

std::optional<std::string> read_request_line(platform::LocalConnection& connection, PipeTiming& timing) {
  const auto deadline = timing.now() + kClientLimit;
  std::string buffer;
  char chunk[kChunk];
  // Reading stops once a newline has arrived or more than 4096 bytes are buffered, so the buffer
  // grows to at most the limit plus one chunk.
  while (buffer.find('\n') == std::string::npos && buffer.size() <= kMaxRequestLine) {
    const auto waiting = connection.available();
    if (!waiting) break;  // the client has closed its end
    if (*waiting > 0) {
      // Reads at most 1024 bytes, and never more than the connection reports as waiting.
      const auto got = connection.read(chunk, std::min(*waiting, kChunk));
      // A failed or empty read ends reading, and whatever is buffered is judged below.
      if (!got || *got == 0) break;
      buffer.append(chunk, *got);
      continue;
    }
    // The deadline counts only while nothing is waiting: a client that keeps sending is read on.
    if (timing.now() >= deadline) return std::nullopt;
    timing.wait_for_input(connection, kPoll);
  }
  // Anything after the first newline is discarded, such as a second request sent in the same
  // write; a client that closed without a newline has its buffered bytes taken as the request.
  if (const auto end = buffer.find('\n'); end != std::string::npos) buffer.resize(end);
  // A line of exactly 4096 bytes is accepted; 4097 or more drops the client without a reply.
  if (buffer.size() > kMaxRequestLine) return std::nullopt;
  return buffer;
}

bool serve_connection(platform::LocalConnection& connection, ipc::PipeServer& server, PipeTiming& timing) {
  auto line = read_request_line(connection, timing);
  if (!line) return true;
  std::string reply;
  // Invalid UTF-8 gets an invalid_request reply rather than a silent drop.
  if (!is_valid_utf8(*line)) {
    reply = ipc::build_error_reply("invalid_request");
  } else {
    while (!line->empty() && line->back() == '\r') line->pop_back();
    const ipc::Caller caller{connection.caller_is_administrator(), connection.caller_user()};
    reply = ipc::handle_pipe_request(*line, server, caller);
  }
  reply.push_back('\n');
  // A failed write skips the close wait, and the caller then disconnects and pauses.
  if (!connection.write(reply)) return false;
  wait_for_close(connection, timing);
  return true;
}

void serve_next_client(platform::LocalListener& listener, ipc::PipeServer& server, PipeTiming& timing) {
  auto connection = listener.accept();
  if (!connection) {
    // Pausing after a failed accept keeps a listener that keeps failing from spinning the thread.
    timing.pause(kRecover);
    return;
  }
  if (!serve_connection(**connection, server, timing)) {
    connection->reset();  // disconnect first, then pause
    timing.pause(kRecover);
  }
}

Status start_pipe_server(std::unique_ptr<platform::LocalListener> listener, ipc::PipeServer server,
                         std::unique_ptr<PipeTiming> timing) {
  try {
    std::thread thread([listener = std::move(listener), server = std::move(server), timing = std::move(timing)]() mutable {
      // The loop never exits, so the thread owns the listener, server and timing for the rest of
      // the process.
      for (;;) serve_next_client(*listener, server, *timing);
    });
    thread.detach();
  } catch (const std::system_error& error) {
    return fail(os_error_text(error.code().value()));
  }
  return {};
}

Status open_pipe_server(platform::LocalSockets& sockets, const std::filesystem::path& socket_path,
                        ipc::PipeServer server, const platform::Clock& clock) {
  auto listener = sockets.listen(socket_path);
  if (!listener) return fail(listener.error());
  return start_pipe_server(std::move(*listener), std::move(server), real_timing(clock));
}

}  // namespace kvx::pipe
