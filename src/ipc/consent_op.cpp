/*
 * Checks a consent request from the pipe and hands the decision to the service loop. consent_op
 * validates "granted", "policy_version" and an optional "scope" (Telemetry when absent), then
 * checks the caller's right, and forward_consent_decision sets the telemetry-revoked flag for a
 * telemetry withdrawal and sends the decision as an event. Every malformed field gives
 * "invalid_request" before anything is changed.
 */
#include <algorithm>

#include "ipc/operations.h"

namespace kvx::ipc {
namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// 1 to 32 bytes, starting with a letter or digit, then letters, digits, "+", "-" and ".".
bool valid_policy_version(std::string_view text) {
  // The first byte must be a letter or digit, so "1.2" passes while ".2", "+x", an empty text or
  // one of 33 bytes fail.
  if (text.empty() || text.size() > 32 || !ascii_alnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return ascii_alnum(c) || c == '+' || c == '-' || c == '.'; });
}

}  // namespace

Status forward_consent_decision(PipeServer& server, consent_store::ConsentScope scope, bool granted,
                                std::string_view policy_version) {
  // The flag is set before the event is sent, so consent_status reports "disabled" at once, before
  // the loop has handled the event, and the flag stays set even when the send below fails.
  if (scope == consent_store::ConsentScope::Telemetry && !granted) server.telemetry_revoked->exchange(true);
  service_cells::ConsentDecision decision{std::string(policy_version), scope, granted};
  if (!server.events.send(std::move(decision))) return fail("unavailable");
  return {};
}

OpResult consent_op(const nlohmann::json& request, PipeServer& server, const Caller& caller) {
  const auto granted = request.find("granted");
  if (granted == request.end() || !granted->is_boolean()) return std::unexpected("invalid_request");
  const auto version = request.find("policy_version");
  if (version == request.end() || !version->is_string()) return std::unexpected("invalid_request");
  auto scope = consent_store::ConsentScope::Telemetry;
  if (const auto given = request.find("scope"); given != request.end()) {
    if (!given->is_string()) return std::unexpected("invalid_request");
    const auto parsed = consent_store::parse_consent_scope(given->get_ref<const std::string&>());
    if (!parsed) return std::unexpected("invalid_request");
    scope = *parsed;
  }
  const auto& policy_version = version->get_ref<const std::string&>();
  if (!valid_policy_version(policy_version)) return std::unexpected("invalid_request");

  // A withdrawal is accepted from anyone who may open the pipe; a grant needs an administrator.
  const bool grant = granted->get<bool>();
  // The right is checked only after every field has passed, so a non-administrator's malformed
  // request answers invalid_request, not forbidden.
  if (grant && !caller.administrator) return std::unexpected("forbidden");
  if (!forward_consent_decision(server, scope, grant, policy_version)) return std::unexpected("unavailable");
  return json::Value::object();
}

}  // namespace kvx::ipc
