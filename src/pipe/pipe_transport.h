#pragma once
// The pipe-server thread: one client at a time, one request line and one reply line each.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "ipc/pipe_server.h"
#include "platform/clock.h"
#include "platform/local_socket.h"

namespace kvx::pipe {

inline constexpr std::size_t kMaxRequestLine = 4096;

// The transport's clock and waits. Polls every 10 ms end early when the client acts; tests move a
// fake clock instead of waiting.
class PipeTiming {
 public:
  virtual ~PipeTiming() = default;
  virtual platform::Instant now() const = 0;
  // The pause after a failed accept or reply.
  virtual void pause(std::chrono::milliseconds length) = 0;
  virtual void wait_for_input(platform::LocalConnection& connection, std::chrono::milliseconds limit) = 0;
  // True once the client has closed its end.
  virtual bool wait_for_close(platform::LocalConnection& connection, std::chrono::milliseconds limit) = 0;
};

// The monotonic clock given, real sleeps and real waits on the connection.
std::unique_ptr<PipeTiming> real_timing(const platform::Clock& clock);

// The request line without its newline, or nothing when the client is to be dropped without a
// reply: a line over 4096 bytes, or no complete line while nothing arrived for 2 s.
std::optional<std::string> read_request_line(platform::LocalConnection& connection, PipeTiming& timing);

// One exchange on an accepted connection; the caller disconnects afterwards. False when the reply
// could not be written, after which the caller also pauses.
bool serve_connection(platform::LocalConnection& connection, ipc::PipeServer& server, PipeTiming& timing);

// Accepts one client and serves it.
void serve_next_client(platform::LocalListener& listener, ipc::PipeServer& server, PipeTiming& timing);

// Starts the thread that serves clients until the process ends. An error (the thread could not
// be started) is an os error text; the context and listener are then released.
Status start_pipe_server(std::unique_ptr<platform::LocalListener> listener, ipc::PipeServer server,
                         std::unique_ptr<PipeTiming> timing);

// The service's start-up step: creates the socket and starts the thread on the real clock. The
// error is the text for "ipc pipe unavailable: {}"; the context is then released, and the cells
// live on with their other holders.
Status open_pipe_server(platform::LocalSockets& sockets, const std::filesystem::path& socket_path,
                        ipc::PipeServer server, const platform::Clock& clock);

}  // namespace kvx::pipe
