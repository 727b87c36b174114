#pragma once
// A plain client of the agent's local socket for tests and benchmarks.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kvx::test {

class LocalClient {
 public:
  // Connects at once; check connected().
  explicit LocalClient(const std::filesystem::path& socket_path);
  ~LocalClient();
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Ends the sending side; the server sees the client's end closed.
  void shutdown_write();
  // Everything until the server closes (a reset ends it too).
  std::string read_to_end();
  // Up to and including the first newline (what follows it is dropped), or everything until the
  // server closes.
  std::string read_line();
  void close();

 private:
  std::string read(bool stop_at_newline);
  int fd_ = -1;
};

// Sends the request from a forked client running as the user (uid and gid), lets `serve` answer it
// in this process once it is sent, and gives the reply's first line, or "client failed: N" when
// the client could not become the user, connect or send, or, with a limit, had no reply within it.
std::string exchange_as(unsigned user, const std::filesystem::path& socket_path, std::string_view request,
                        const std::function<void()>& serve, std::chrono::seconds limit = {});

// The number of open file descriptors of this process.
std::size_t open_file_count();
// Resident set size of this process, or of another process, in KiB.
std::size_t resident_kib();
// The highest resident set size since the process started or since reset_peak_resident.
std::size_t peak_resident_kib();
void reset_peak_resident();
std::size_t resident_kib_of(int pid);
std::size_t peak_resident_kib_of(int pid);

// Resident, proportional and unique memory of this process from smaps_rollup, in KiB.
struct MemoryFigures {
  std::size_t rss_kib = 0;
  std::size_t pss_kib = 0;
  std::size_t uss_kib = 0;  // private clean and dirty
};
MemoryFigures memory_figures();

}  // namespace kvx::test
