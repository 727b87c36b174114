/*
 * Runs the connection check: kAttempts timed TCP connects to the server's first resolved address,
 * each limited to kAttemptLimit, then a summary text. flow_check_op resolves the address, stores
 * each measured duration in its outcome, and flow_check_summary turns flow::latency_stats over the
 * outcomes into figures plus the advice that applies.
 */
#include <array>
#include <chrono>
#include <string>

#include "common/text.h"
#include "flow/latency_stats.h"
#include "ipc/operations.h"

namespace kvx::ipc {
namespace {

constexpr std::size_t kAttempts = 5;
constexpr std::chrono::milliseconds kAttemptLimit{1000};

constexpr std::string_view kNoAddress = "No connection: the server name could not be resolved.";
// Index 0 is the advice when no attempt answered; indexes 1 to 3 line up with the three entries of
// advised in flow_check_summary.
constexpr std::string_view kAdvice[] = {
    "No test connection succeeded. Check the cable or Wi-Fi and the router, then run the test again.",
    "Latency is high. A wired connection or a router closer to this computer usually helps; if it stays high, "
    "ask the provider.",
    "Latency varies a lot. Wi-Fi interference is a common cause: try another channel, the 5 GHz band or a cable.",
    "Some test connections were lost. Check the cable and Wi-Fi signal; persistent loss is worth reporting to the "
    "provider.",
};

// The first address of the server, or nothing without a server URL or when the lookup fails.
std::optional<platform::SocketAddress> server_address(const StatusSources& status) {
  if (!status.server_endpoint) return std::nullopt;
  auto address = status.connector->resolve(status.server_endpoint->host, status.server_endpoint->port);
  if (!address) return std::nullopt;
  return *address;
}

}  // namespace

std::string flow_check_summary(std::span<const flow::ProbeOutcome> outcomes) {
  const auto stats = flow::latency_stats(outcomes);
  // With no statistics the text counts every attempt as unanswered: with five outcomes it reads
  // "No answer to 5 of 5 attempts." followed by kAdvice[0].
  if (!stats) {
    const auto count = std::to_string(outcomes.size());
    return "No answer to " + count + " of " + count + " attempts. " + std::string(kAdvice[0]);
  }
  std::string summary = "Response time " + fixed_text(stats->median_ms, 0) + " ms (median), jitter " +
                        fixed_text(stats->jitter_ms, 0) + " ms, " + std::to_string(stats->failed) + " of " +
                        std::to_string(stats->count) + " lost.";
  // Example: a median of 160 ms, jitter 12 ms and none lost sets only the first entry, adding
  // kAdvice[1]; loss advice needs at least one failure and a loss share of 0.02 or more.
  const bool advised[] = {stats->median_ms >= 150, stats->jitter_ms >= 30, stats->failed >= 1 && stats->loss >= 0.02};
  bool any = false;
  for (std::size_t code = 1; code <= 3; ++code) {
    if (!advised[code - 1]) continue;
    summary += ' ';
    summary += kAdvice[code];
    any = true;
  }
  if (!any) summary += " The connection looks fine.";
  return summary;
}

OpResult flow_check_op(const PipeServer& server) {
  auto reply = json::Value::object();
  const auto address = server_address(server.status);
  if (!address) {
    reply.set("summary", kNoAddress);
    return reply;
  }
  std::array<flow::ProbeOutcome, kAttempts> outcomes;
  for (auto& outcome : outcomes) {
    // An attempt that yields no time leaves its outcome as the array constructed it.
    if (auto took = server.status.connector->time_connect(*address, kAttemptLimit, nullptr)) {
      outcome = Duration::from_nanoseconds(*took);
    }
  }
  reply.set("summary", flow_check_summary(outcomes));
  return reply;
}

}  // namespace kvx::ipc
