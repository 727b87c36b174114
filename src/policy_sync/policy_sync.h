#pragma once
// The policy step of a delivery cycle: deliver a pending result report, or fetch the current
// policy, verify and store a new envelope and report the result; then put the stored policy in
// force and write one uplink.log line.
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/duration.h"
#include "common/result.h"
#include "policy/policy.h"
#include "policy_sync/applied_policy.h"
#include "policy_sync/policy_outcome.h"
#include "policy_sync/policy_state.h"
#include "server_link/signed_request.h"

namespace kvx::policy_sync {

inline constexpr std::string_view kPolicyPath = "/v1/devices/policy";
inline constexpr std::string_view kPolicyResultPath = "/v1/devices/policy-result";

// POSTs {"ok":...,"rollout_id":...}. A failed request gives ReportPending and changes nothing; a
// JSON answer marks the result reported and saves the state (a save error is returned), then
// gives `on_success`, or Unchanged without one.
Result<PolicyOutcome> report_policy_result(PolicyState& state, server_link::ServerLink& link,
                                           std::string_view rollout_id, std::optional<PolicyOutcome> on_success);

struct PolicySyncContext {
  server_link::ServerLink& link;
  consent_store::ConsentStore& collective_learning;
  outbox::Outbox& outbox;
  service_cells::ProtectionLevel& protection_level;
  observe::Observer& observer;
  const std::filesystem::path& logs;  // uplink.log and errors.log
  const platform::Clock& clock;
};

struct PolicyStepResult {
  Result<PolicyOutcome> outcome;
  // The policy in force after the step.
  std::optional<policy::VerifiedPolicy> applied;
  // Set when a collective-learning withdrawal was tried: the retry deadline becomes now plus this.
  std::optional<Duration> retry_in;
};

// One policy sync step; runs only when the run has a policy state. An answer whose rollout_id is
// over kMaxRolloutIdBytes is an error, like a malformed answer: nothing is stored or reported.
PolicyStepResult policy_sync_step(PolicyState& state, PolicySyncContext context);

}  // namespace kvx::policy_sync
