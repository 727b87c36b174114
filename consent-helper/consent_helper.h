#pragma once
// kvx-consent-helper: records a consent grant with the agent service over its local socket.
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace consent_helper {

// Sends one request line on a connection of its own and returns the reply line, or nothing when
// no usable reply came.
using Exchange = std::function<std::optional<std::string>(const std::string& request_line)>;

// The whole program after the program name: prints the outcome and returns the exit code.
int run_consent_helper(const std::vector<std::string>& args, const Exchange& exchange, std::ostream& out,
                       std::ostream& err);

// The monotonic clock and the pause between connect attempts.
struct RetryClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> pause;
};
RetryClock real_retry_clock();

// The client of the agent's socket: connects (retrying any failure every 5 ms for 5 s), writes the
// line, reads one line.
std::optional<std::string> exchange_over_socket(const std::string& socket_path, const std::string& request_line,
                                                const RetryClock& clock);

inline constexpr const char* kSocketPath = "/run/kestovane/Kestovane.sock";

}  // namespace consent_helper
