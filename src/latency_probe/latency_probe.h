#pragma once
// The network latency probe: one TCP connection to the backend server per tick, with the user's
// network_probe consent and never while a banking, payment or password program runs.
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "consent_store/consent_store.h"
#include "platform/tcp_connector.h"
#include "versions/server_url.h"

namespace kvx::latency_probe {

// Built once by the service at start; the connector outlives it.
struct ProbeTarget {
  consent_store::ConsentStore consent;  // the network_probe store
  versions::ServerEndpoint server;
  platform::TcpConnector* connector = nullptr;
  const std::atomic<bool>* stopping = nullptr;  // the service's stop, which ends a connect at once
};

struct NotAllowed {};
struct PausedProtected {};
struct Measured {
  double milliseconds = 0;
};
struct Failed {
  std::string error;
};
using LatencyProbeResult = std::variant<NotAllowed, PausedProtected, Measured, Failed>;

inline constexpr std::chrono::milliseconds kProbeTimeout{5000};

inline constexpr std::string_view kNotAllowedText =
    "Network latency is not measured: you have not allowed Kesto to send test connections.";

// Never fails as a whole: every problem is NotAllowed or Failed.
LatencyProbeResult probe_latency(const ProbeTarget& target, bool sensitive_running);

std::string latency_status_text(const LatencyProbeResult& result);

// The observation line's value: "off", "paused_protected", "ok" or "error".
std::string_view latency_line_value(const LatencyProbeResult& result);

}  // namespace kvx::latency_probe
