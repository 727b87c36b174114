#include "policy_sync/policy_state.h"

#include <utility>

#include "data_folder/log_files.h"
#include "json/reader.h"
#include "platform/fs.h"
#include "signed_envelope/signed_envelope.h"

namespace kvx::policy_sync {
namespace {

// An envelope is at most 64 KiB; the rest of the file is small, but the rollout id is the
// server's text of any length.
constexpr std::size_t kMaxPolicyFileBytes = 1024 * 1024;

nlohmann::json read_state_object(const std::filesystem::path& path) {
  const auto bytes = platform::read_whole_file(path, kMaxPolicyFileBytes);
  if (!bytes) return nlohmann::json::object();
  auto value = json::parse_untrusted_text(*bytes);
  if (!value.is_object()) return nlohmann::json::object();
  return value;
}

bool bool_member(const nlohmann::json& object, const char* key, bool otherwise) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() ? found->get<bool>() : otherwise;
}

}  // namespace

std::string json_to_text(const nlohmann::json& value) { return signed_envelope::canonical_json_bytes(value); }

std::string policy_state_text(const PolicyState& state) {
  nlohmann::json object = {
      {"applied", state.applied.value_or(nullptr)},
      {"ok", state.ok},
      {"reported", state.reported},
      {"rollout_id", state.rollout_id ? nlohmann::json(*state.rollout_id) : nlohmann::json(nullptr)},
  };
  return json_to_text(object);
}

PolicyState load_policy_state(const std::filesystem::path& path, const crypto::Ed25519PublicKey& root_key,
                              std::string organization) {
  const auto object = read_state_object(path);
  PolicyState state{.path = path,
                    .root_key = root_key,
                    .organization = std::move(organization),
                    .applied = std::nullopt,
                    .rollout_id = std::nullopt,
                    .ok = bool_member(object, "ok", false),
                    .reported = bool_member(object, "reported", true)};
  if (const auto applied = object.find("applied"); applied != object.end() && applied->is_object()) {
    state.applied = *applied;
  }
  if (const auto rollout = object.find("rollout_id"); rollout != object.end() && rollout->is_string()) {
    state.rollout_id = rollout->get<std::string>();
  }
  if (state.applied && !reverify_applied_policy(state)) state.applied.reset();
  return state;
}

std::optional<policy::VerifiedPolicy> reverify_applied_policy(const PolicyState& state) {
  if (!state.applied) return std::nullopt;
  auto verified =
      policy::verify_policy_envelope(json_to_text(*state.applied), state.root_key, state.organization, std::nullopt);
  if (!verified) return std::nullopt;
  return std::move(*verified);
}

Status save_policy_state(const PolicyState& state) {
  return data_folder::write_atomic(state.path, policy_state_text(state), platform::Flush::no);
}

}  // namespace kvx::policy_sync
