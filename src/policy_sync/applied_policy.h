#pragma once
// What the applied policy changes in the running service: the protection level shared with the
// pipe, the observation's level and shield switch, the collective-learning switch-off, and the
// limits the sampling schedule and the upload budget read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/duration.h"
#include "consent_store/consent_store.h"
#include "observe/observer.h"
#include "outbox/outbox.h"
#include "platform/clock.h"
#include "policy/policy.h"
#include "policy_sync/policy_state.h"
#include "service_cells/shared_cells.h"

namespace kvx::policy_sync {

// What applying the policy writes to.
struct PolicyTargets {
  service_cells::ProtectionLevel& protection_level;
  observe::Observer& observer;
};

// The stored envelope verified again and put in force: its maximum action level into the
// protection level and the observation, the observation's shield switch to the policy's "shield"
// (on when it names none). Without a valid applied policy the shield is on and both levels stay.
// Returns the policy now in force.
std::optional<policy::VerifiedPolicy> apply_stored_policy(const PolicyState& state, PolicyTargets targets);

// What the withdrawal of collective learning needs.
struct WithdrawalContext {
  consent_store::ConsentStore& collective_learning;
  outbox::Outbox& outbox;
  const std::filesystem::path& logs;  // errors.log
  const platform::Clock& clock;
};

inline constexpr Duration kWithdrawalRetryAfterFailure{60, 0};

// When the policy switches collective learning off while the stored record is a grant, records a
// withdrawal under the record's own policy version ("collective withdrawal not stored: ..." in
// errors.log when that fails). Returns how soon the next delivery phase should run to sync it:
// at once after a stored withdrawal, in 60 s after a failed one, so that a lasting storage error
// does not run a delivery phase on every pass; nothing when no withdrawal was tried.
std::optional<Duration> withdraw_collective_learning(const policy::VerifiedPolicy& applied,
                                                     WithdrawalContext context);

// The policy's features say collective_learning false: local grants are refused.
bool collective_learning_switched_off(const std::optional<policy::VerifiedPolicy>& applied);

// The policy's limit on the agent's own processor use, in percent of one processor.
std::optional<double> agent_cpu_percent_limit(const std::optional<policy::VerifiedPolicy>& applied);

// The policy's daily upload limit in KiB.
std::optional<std::uint64_t> upload_limit_kib(const std::optional<policy::VerifiedPolicy>& applied);

// The run's policy state: the built-in root key and the organization in the device folder's
// "organization" file (white space trimmed), then policy.json in the data root. Nothing, for the
// whole run, when the key cannot be built or the organization cannot be read (logged to errors.log
// when the file exists). A policy.json that exists but cannot be read is the empty state, with
// "policy state unreadable, started empty: ..." in errors.log: its floor is lost, and the next
// policy is taken at any version. A stored envelope that no longer verifies is not applied.
std::optional<PolicyState> open_policy_state(const std::filesystem::path& data_root,
                                             const std::filesystem::path& device_folder,
                                             std::string_view root_key_hex, const std::filesystem::path& logs);

struct StartedPolicy {
  std::optional<PolicyState> state;  // none: no policy sync for the whole run
  std::optional<policy::VerifiedPolicy> applied;
};

// Start-up: opens the policy state and puts its stored policy in force once (no collective-learning
// withdrawal here). Without a state or an applied policy the levels stay 0 and the shield on.
StartedPolicy start_policy(const std::filesystem::path& data_root, const std::filesystem::path& device_folder,
                           std::string_view root_key_hex, const std::filesystem::path& logs,
                           PolicyTargets targets);

}  // namespace kvx::policy_sync
