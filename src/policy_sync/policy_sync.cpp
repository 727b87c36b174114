#include "policy_sync/policy_sync.h"

#include <string>
#include <utility>

#include "data_folder/log_files.h"

namespace kvx::policy_sync {
namespace {

// The answer carries an envelope of up to 64 KiB, with room for the server's spacing and escapes.
constexpr std::size_t kPolicyAnswerLimit = 256 * 1024;

std::optional<std::string> string_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The answer's envelope, or null when it sent none.
nlohmann::json answer_envelope(const nlohmann::json& answer) {
  const auto found = answer.find("policy");
  return found != answer.end() && found->is_object() ? *found : nlohmann::json(nullptr);
}

// The body's policy_id when the envelope has one as a string.
std::optional<std::string> envelope_policy_id(const nlohmann::json& envelope) {
  if (!envelope.is_object()) return std::nullopt;
  const auto body = envelope.find("body");
  return body == envelope.end() ? std::nullopt : string_member(*body, "policy_id");
}

// The new envelope checked against the one in force. Equal to it (compared in canonical form, so
// 5 and 5.0 differ) it is the applied one again; otherwise its version must be above the applied
// one's only within the same policy line.
PolicyOutcome examine_envelope(PolicyState& state, const nlohmann::json& envelope) {
  const auto text = json_to_text(envelope);
  std::optional<std::uint64_t> minimum;
  if (const auto current = reverify_applied_policy(state);
      current && text != json_to_text(*state.applied) && envelope_policy_id(envelope) == current->policy_id) {
    minimum = current->version;
  }
  auto verified = policy::verify_policy_envelope(text, state.root_key, state.organization, minimum);
  if (!verified) return Refused{verified.error()};
  state.applied = envelope;
  return Applied{std::move(verified->policy_id), verified->version};
}

// Steps up to the result, before the policy is put in force.
Result<PolicyOutcome> exchange(PolicyState& state, server_link::ServerLink& link) {
  if (state.rollout_id && !state.reported) {
    const std::string pending = *state.rollout_id;
    return report_policy_result(state, link, pending, std::nullopt);
  }
  auto answer = server_link::post_signed_json(link, kPolicyPath, "{}", kPolicyAnswerLimit);
  if (!answer) return fail(answer.error());
  auto rollout_id = string_member(*answer, "rollout_id");
  if (!rollout_id || rollout_id == state.rollout_id) return Unchanged{};
  // Stored and reported as it is, so an id over the bound is refused before anything changes.
  if (rollout_id->size() > kMaxRolloutIdBytes) {
    return fail("rollout_id of " + std::to_string(rollout_id->size()) + " bytes over " +
                std::to_string(kMaxRolloutIdBytes));
  }

  auto outcome = examine_envelope(state, answer_envelope(*answer));
  state.rollout_id = *rollout_id;
  state.ok = std::holds_alternative<Applied>(outcome);
  state.reported = false;
  if (auto saved = save_policy_state(state); !saved) return fail(saved.error());
  return report_policy_result(state, link, *rollout_id, std::move(outcome));
}

}  // namespace

Result<PolicyOutcome> report_policy_result(PolicyState& state, server_link::ServerLink& link,
                                           std::string_view rollout_id, std::optional<PolicyOutcome> on_success) {
  const nlohmann::json body = {{"ok", state.ok}, {"rollout_id", rollout_id}};
  if (!server_link::post_signed_json(link, kPolicyResultPath, json_to_text(body))) return ReportPending{};
  state.reported = true;
  if (auto saved = save_policy_state(state); !saved) return fail(saved.error());
  return on_success.value_or(Unchanged{});
}

PolicyStepResult policy_sync_step(PolicyState& state, PolicySyncContext context) {
  PolicyStepResult result{.outcome = exchange(state, context.link), .applied = std::nullopt, .retry_in = std::nullopt};
  result.applied = apply_stored_policy(state, {context.protection_level, context.observer});
  if (result.applied) {
    result.retry_in = withdraw_collective_learning(
        *result.applied, {context.collective_learning, context.outbox, context.logs, context.clock});
  }
  (void)data_folder::append_log_line(context.logs, "uplink.log",
                                     data_folder::timed_text(context.clock, policy_result_text(result.outcome)));
  return result;
}

}  // namespace kvx::policy_sync
