/*
 * Takes at most one latency measurement per call, with consent, and turns the outcome into text.
 * probe_latency checks consent, then whether a protected program is running, then consent once
 * more. Only after that does it resolve the server and time one TCP connect, and every check can
 * end the call early with one of the four result alternatives. latency_status_text and
 * latency_line_value map that same variant to a user sentence and to the short observation value,
 * using the Overloaded visitor.
 */
#include "latency_probe/latency_probe.h"

#include "common/text.h"

namespace kvx::latency_probe {
namespace {

bool consent_given(const consent_store::ConsentStore& store) {
  // Consent counts only when a record loads, is granted and is not waiting for reconfirmation; a
  // record that is missing or cannot be read counts as no consent.
  const auto record = consent_store::load_consent_record(store);
  return record && record->granted && !record->needs_reconfirm;
}

// Merges several lambdas into one callable that carries all of their operator() overloads, so
// std::visit calls the lambda that matches the active alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// clang 16 (the fuzz build) does not deduce an aggregate's arguments by itself.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

LatencyProbeResult probe_latency(const ProbeTarget& target, bool sensitive_running) {
  if (!consent_given(target.consent)) return NotAllowed{};
  // This comes before any network use, so a running protected program gives PausedProtected rather
  // than a connection attempt.
  if (sensitive_running) return PausedProtected{};
  // Read again right before any network activity: a withdrawal since the first read counts.
  if (!consent_given(target.consent)) return NotAllowed{};
  // connector must not be null; a resolve error becomes Failed and keeps its text.
  auto address = target.connector->resolve(target.server.host, target.server.port);
  if (!address) return Failed{address.error()};
  // The connect is limited to kProbeTimeout, and it ends early when the stopping flag is set.
  auto took = target.connector->time_connect(*address, kProbeTimeout, target.stopping);
  if (!took) return Failed{took.error()};
  // The duration becomes fractional milliseconds; for example, 12345 microseconds gives 12.345.
  return Measured{std::chrono::duration<double, std::milli>(*took).count()};
}

std::string latency_status_text(const LatencyProbeResult& result) {
  return std::visit(
      Overloaded{
          [](const NotAllowed&) { return std::string(kNotAllowedText); },
          [](const PausedProtected&) {
            return std::string(
                "Network latency measurement is paused while a banking, payment or password program is running.");
          },
          [](const Measured& m) {
            // The reading is shown with zero decimals through fixed_text.
            return "One test connection to the Kesto server took " + fixed_text(m.milliseconds, 0) +
                   " ms. Nothing else was sent.";
          },
          [](const Failed&) {
            // Failed's error text is not shown to the user; the sentence is always the same.
            return std::string(
                "The test connection to the Kesto server failed or timed out; no latency reading this time.");
          },
      },
      result);
}

std::string_view latency_line_value(const LatencyProbeResult& result) {
  return std::visit(Overloaded{
                        [](const NotAllowed&) { return std::string_view("off"); },
                        [](const PausedProtected&) { return std::string_view("paused_protected"); },
                        [](const Measured&) { return std::string_view("ok"); },
                        [](const Failed&) { return std::string_view("error"); },
                    },
                    result);
}

}  // namespace kvx::latency_probe
