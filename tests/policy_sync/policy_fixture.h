#pragma once
// Envelopes of the device's organization signed with the test policy root, and an empty policy
// state for them in a temporary data root.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "observe/observer.h"
#include "service_cells/shared_cells.h"
#include "support/temp_dir.h"
#include "policy_sync/policy_state.h"
#include "support/test_signing.h"

namespace kvx::policy_sync::test_support {

inline constexpr std::string_view kOrganization = "org-1";

inline nlohmann::json policy_body(std::string_view policy_id, std::uint64_t version,
                                  const nlohmann::json& policy = nlohmann::json::object(),
                                  std::string_view organization = kOrganization) {
  return test::policy_body(organization, policy_id, version, policy);
}

// The body with its signature by the test policy root, as the server's answer holds it.
inline nlohmann::json signed_envelope(const nlohmann::json& body) {
  return json::parse_text(test::signed_envelope_text("body", body, test::test_policy_root()));
}

inline PolicyState empty_state(const std::filesystem::path& root) {
  return PolicyState{.path = root / kPolicyFileName,
                     .root_key = test::test_policy_root().public_key(),
                     .organization = std::string(kOrganization),
                     .applied = std::nullopt,
                     .rollout_id = std::nullopt,
                     .ok = false,
                     .reported = true};
}

// policy.json texts that cannot be read (one over the reader's bound) or are damaged, each with
// the cause the start logs.
struct UnreadableState {
  const char* name;
  std::string content;
  std::string cause;
};

inline std::vector<UnreadableState> unreadable_states() {
  return {{"over the bound", R"({"rollout_id":")" + std::string(kMaxPolicyFileBytes, 'r') + R"("})",
           "File too large (os error 27)"},
          {"cut short", R"({"applied":{"body":)", "not a JSON object"},
          {"empty", "", "not a JSON object"}};
}

}  // namespace kvx::policy_sync::test_support
