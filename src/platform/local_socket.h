#pragma once
// The agent's local endpoint for clients on this computer: one listener, one client at a time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace kvx::platform {

// One connected client; closing it (destroying it) disconnects the client.
class LocalConnection {
 public:
  virtual ~LocalConnection() = default;
  // Bytes waiting to be read, without waiting; an error once the client has closed its end and
  // nothing is left to read.
  virtual Result<std::size_t> available() = 0;
  // Reads at most `max` bytes; 0 means nothing could be read.
  virtual Result<std::size_t> read(char* buffer, std::size_t max) = 0;
  // One write of all the bytes; fails when the client does not take them within 2 s.
  virtual Status write(std::string_view bytes) = 0;
  // Waits at most `limit` for bytes to arrive or the client to close its end.
  virtual void wait_for_input(std::chrono::milliseconds limit) = 0;
  // Waits at most `limit` for the client to close its end; true once it has, whatever it left
  // unread.
  virtual bool wait_for_close(std::chrono::milliseconds limit) = 0;
  // Whether the client runs with administrator rights; false when that cannot be established.
  virtual bool caller_is_administrator() const = 0;
  // The client's user id, or nothing when it cannot be established.
  virtual std::optional<std::uint32_t> caller_user() const = 0;
};

class LocalListener {
 public:
  virtual ~LocalListener() = default;
  // Waits for the next client.
  virtual Result<std::unique_ptr<LocalConnection>> accept() = 0;
};

// Makes the endpoint at a path.
class LocalSockets {
 public:
  virtual ~LocalSockets() = default;
  // Errors are os error texts.
  virtual Result<std::unique_ptr<LocalListener>> listen(const std::filesystem::path& socket_path) = 0;
};

}  // namespace kvx::platform
