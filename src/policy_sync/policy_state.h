#pragma once
// policy.json: the last accepted policy envelope, the rollout of the last policy exchange, whether
// it ended with an applied policy and whether that result has reached the server.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "crypto/ed25519.h"
#include "policy/policy.h"

namespace kvx::policy_sync {

inline constexpr std::string_view kPolicyFileName = "policy.json";

// The reader's bound on policy.json. An envelope is at most 64 KiB; the rollout id, the only text
// stored that no signature covers, has its own bound so that a saved state always fits.
inline constexpr std::size_t kMaxPolicyFileBytes = 1024 * 1024;
inline constexpr std::size_t kMaxRolloutIdBytes = 1024;

struct PolicyState {
  std::filesystem::path path;  // policy.json in the data root
  crypto::Ed25519PublicKey root_key;
  std::string organization;  // compared with each envelope's organization_id
  std::optional<nlohmann::json> applied;  // the last accepted envelope, always an object
  std::optional<std::string> rollout_id;
  bool ok = false;
  bool reported = true;
};

// Compact, members sorted by their bytes: the canonical form that signatures cover.
std::string json_to_text(const nlohmann::json& value);

// {"applied":...,"ok":...,"reported":...,"rollout_id":...}
std::string policy_state_text(const PolicyState& state);

struct LoadedPolicyState {
  PolicyState state;
  // Why a policy.json that exists was read as an empty object: it could not be read (an I/O
  // error, larger than kMaxPolicyFileBytes) or is not a JSON object.
  std::optional<std::string> unreadable;
};

// Never fails: a missing, unreadable or damaged file reads as an empty object, each member counts
// only in its own type (reported defaults to true), and an applied envelope that no longer
// verifies for this key and organization is dropped, silently.
LoadedPolicyState load_policy_state(const std::filesystem::path& path, const crypto::Ed25519PublicKey& root_key,
                                    std::string organization);

// The stored envelope verified again, without a minimum version; nothing when there is none or
// it fails.
std::optional<policy::VerifiedPolicy> reverify_applied_policy(const PolicyState& state);

// Written to policy.tmp, flushed and moved over policy.json. A text the reader would refuse (over
// kMaxPolicyFileBytes) is not written. Flushed because the file is the version floor: one lost or
// damaged by a power loss would let an older envelope of the same line back in.
Status save_policy_state(const PolicyState& state);

}  // namespace kvx::policy_sync
