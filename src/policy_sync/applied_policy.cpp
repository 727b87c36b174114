/*
 * Puts a verified stored policy in force in the running service and answers the questions other
 * parts ask of it. start_policy opens the state once through open_policy_state, then applies it
 * with apply_stored_policy. The result, an optional VerifiedPolicy, is what the limit, switch and
 * withdrawal functions read, each treating no policy as no limit or no switch-off. The protection
 * level is written under its mutex, while the observer fields are set directly.
 */
#include "policy_sync/applied_policy.h"

#include <mutex>
#include <string>
#include <utility>

#include "common/text.h"
#include "common/time_text.h"
#include "consent/consent_decisions.h"
#include "data_folder/data_root.h"
#include "data_folder/device_files.h"
#include "data_folder/log_files.h"
#include "platform/fs.h"
#include "signed_envelope/signed_envelope.h"

namespace kvx::policy_sync {
namespace {

// Returns nothing when the policy does not name the feature, so callers can tell an absent feature
// from one set false.
std::optional<bool> feature(const policy::Policy& policy, std::string_view name) {
  const auto found = policy.features.find(name);
  if (found == policy.features.end()) return std::nullopt;
  return found->second;
}

}  // namespace

std::optional<policy::VerifiedPolicy> apply_stored_policy(const PolicyState& state, PolicyTargets targets) {
  auto applied = reverify_applied_policy(state);
  // A failed re-verification only turns the shield on; both action levels keep whatever they held.
  if (!applied) {
    targets.observer.shield = true;
    return std::nullopt;
  }
  const std::uint8_t level = applied->policy.max_action_level;
  {
    // The level is shared with the pipe, so it is written under that cell's mutex.
    const std::lock_guard lock(targets.protection_level.mutex);
    targets.protection_level.level = level;
  }
  targets.observer.max_action_level = level;
  targets.observer.shield = feature(applied->policy, "shield").value_or(true);
  return applied;
}

std::optional<Duration> withdraw_collective_learning(const policy::VerifiedPolicy& applied,
                                                     WithdrawalContext context) {
  // A feature that is absent or true compares unequal to false and stops here; only an explicit
  // false goes on.
  if (feature(applied.policy, "collective_learning") != false) return std::nullopt;
  const auto record = consent_store::load_consent_record(context.collective_learning);
  // No record, or a record that is already a refusal, needs no withdrawal.
  if (!record || !record->granted) return std::nullopt;
  const auto now = unix_seconds_of(context.clock.unix_nanoseconds());
  auto withdrawn =
      consent::record_consent_decision(context.collective_learning, false, record->policy_version, now, context.outbox);
  // A zero duration asks for the delivery phase at once.
  if (withdrawn) return Duration{};
  (void)data_folder::append_error_log(context.logs, "collective withdrawal not stored: " + withdrawn.error());
  return kWithdrawalRetryAfterFailure;
}

bool collective_learning_switched_off(const std::optional<policy::VerifiedPolicy>& applied) {
  // A missing policy or a features map without the name gives false.
  return applied && feature(applied->policy, "collective_learning") == false;
}

std::optional<double> agent_cpu_percent_limit(const std::optional<policy::VerifiedPolicy>& applied) {
  if (!applied || !applied->policy.limits.agent_cpu_percent) return std::nullopt;
  return static_cast<double>(*applied->policy.limits.agent_cpu_percent);
}

std::optional<std::uint64_t> upload_limit_kib(const std::optional<policy::VerifiedPolicy>& applied) {
  if (!applied) return std::nullopt;
  // The stored uint16_t limit widens to uint64_t, and an absent limit stays absent.
  return applied->policy.limits.upload_kib_per_day;
}

std::optional<PolicyState> open_policy_state(const std::filesystem::path& data_root,
                                             const std::filesystem::path& device_folder,
                                             std::string_view root_key_hex, const std::filesystem::path& logs) {
  const auto root_key = signed_envelope::root_key_from_hex(root_key_hex);
  if (!root_key) return std::nullopt;
  const auto file = device_folder / data_folder::kOrganizationFile;
  const auto organization = platform::read_whole_file(file, data_folder::kMaxOrganizationBytes);
  if (!organization) {
    // An unenrolled device has no organization; one that cannot be read silences policy sync.
    if (platform::node_kind(file)) {
      (void)data_folder::append_error_log(logs, "policy state unavailable: organization: " + organization.error());
    }
    return std::nullopt;
  }
  // The organization is compared with the envelope's organization_id after trimming, so a trailing
  // newline in the file does not cause WrongOrganization.
  auto loaded = load_policy_state(data_root / kPolicyFileName, *root_key, std::string(trim_white_space(*organization)));
  if (loaded.unreadable) {
    (void)data_folder::append_error_log(logs, "policy state unreadable, started empty: " + *loaded.unreadable);
  }
  return std::move(loaded.state);
}

StartedPolicy start_policy(const std::filesystem::path& data_root, const std::filesystem::path& device_folder,
                           std::string_view root_key_hex, const std::filesystem::path& logs,
                           PolicyTargets targets) {
  StartedPolicy started{.state = open_policy_state(data_root, device_folder, root_key_hex, logs),
                        .applied = std::nullopt};
  // A policy is applied only when a state was opened; otherwise applied stays empty.
  if (started.state) started.applied = apply_stored_policy(*started.state, targets);
  return started;
}

}  // namespace kvx::policy_sync
