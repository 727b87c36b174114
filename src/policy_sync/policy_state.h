#pragma once
// policy.json: the last accepted policy envelope, the rollout of the last policy exchange, whether
// it ended with an applied policy and whether that result has reached the server.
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

// Never fails: a missing, unreadable or damaged file reads as an empty object, each member counts
// only in its own type (reported defaults to true), and an applied envelope that no longer
// verifies for this key and organization is dropped.
PolicyState load_policy_state(const std::filesystem::path& path, const crypto::Ed25519PublicKey& root_key,
                              std::string organization);

// The stored envelope verified again, without a minimum version; nothing when there is none or
// it fails.
std::optional<policy::VerifiedPolicy> reverify_applied_policy(const PolicyState& state);

// Written to policy.tmp (not flushed), then moved over policy.json.
Status save_policy_state(const PolicyState& state);

}  // namespace kvx::policy_sync
