/*
 * Keeps policy.json, the sync's record of the last accepted envelope, its rollout, whether it
 * ended with an applied policy and whether the server has heard. Loading never fails: the file is
 * read under a size bound, each member is taken only in its own JSON type, and a stored envelope
 * that no longer verifies for this root key and organization is dropped. Saving writes the
 * canonical text atomically with a flush. json_to_text is the single canonical form used for the
 * saved file and for envelope comparison and verification.
 */
#include "policy_sync/policy_state.h"

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "data_folder/log_files.h"
#include "json/reader.h"
#include "platform/fs.h"
#include "signed_envelope/signed_envelope.h"

namespace kvx::policy_sync {
namespace {

// A missing file is an empty object; the error says why one that exists does not read as one.
Result<nlohmann::json> read_state_object(const std::filesystem::path& path) {
  // The same bound as the save limit, so anything save_policy_state writes can be read back.
  const auto bytes = platform::read_whole_file(path, kMaxPolicyFileBytes);
  if (!bytes) {
    std::error_code error;
    // Only a path that really does not exist reads as empty; a dangling link or any other status
    // result falls through to the read error. The error_code overload keeps a failed status call
    // from throwing.
    if (std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::not_found) {
      return nlohmann::json::object();
    }
    return fail(bytes.error());
  }
  auto value = json::parse_untrusted_text(*bytes);
  // Only a JSON object passes; an array, a number or any other value gives one fixed message.
  if (!value.is_object()) return fail("not a JSON object");
  return value;
}

std::expected<policy::VerifiedPolicy, policy::PolicyRefusal> verify_stored(const nlohmann::json& envelope,
                                                                          const PolicyState& state) {
  // No minimum version: this only checks that the stored envelope still verifies, not that it is
  // newer than anything.
  return policy::verify_policy_envelope(json_to_text(envelope), state.root_key, state.organization, std::nullopt);
}

bool bool_member(const nlohmann::json& object, const char* key, bool otherwise) {
  const auto found = object.find(key);
  // A missing member or one of the wrong type gives `otherwise`, so "ok":"yes" reads as false.
  return found != object.end() && found->is_boolean() ? found->get<bool>() : otherwise;
}

}  // namespace

std::string json_to_text(const nlohmann::json& value) { return signed_envelope::canonical_json_bytes(value); }

std::string policy_state_text(const PolicyState& state) {
  // A missing envelope or rollout id is written as JSON null, which load_policy_state skips
  // because it is neither an object nor a string.
  nlohmann::json object = {
      {"applied", state.applied.value_or(nullptr)},
      {"ok", state.ok},
      {"reported", state.reported},
      {"rollout_id", state.rollout_id ? nlohmann::json(*state.rollout_id) : nlohmann::json(nullptr)},
  };
  return json_to_text(object);
}

LoadedPolicyState load_policy_state(const std::filesystem::path& path, const crypto::Ed25519PublicKey& root_key,
                                    std::string organization) {
  auto read = read_state_object(path);
  std::optional<std::string> unreadable;
  if (!read) unreadable = std::move(read.error());
  // On a read error loading goes on with an empty object, giving ok false, reported true, no
  // envelope and no rollout, while the reason goes back in `unreadable`.
  const nlohmann::json object = read ? std::move(*read) : nlohmann::json::object();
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
  // An envelope signed for another key or organization, for example after either changed, is
  // dropped here rather than kept in force.
  if (state.applied && !verify_stored(*state.applied, state)) state.applied.reset();
  return {std::move(state), std::move(unreadable)};
}

std::optional<policy::VerifiedPolicy> reverify_applied_policy(const PolicyState& state) {
  if (!state.applied) return std::nullopt;
  auto verified = verify_stored(*state.applied, state);
  if (!verified) return std::nullopt;
  return std::move(*verified);
}

Status save_policy_state(const PolicyState& state) {
  const auto text = policy_state_text(state);
  // Refused before writing, because a text over the bound would later load as unreadable and lose
  // the version floor: a 1,100,000-byte text fails here and policy.json keeps its old content.
  if (text.size() > kMaxPolicyFileBytes) {
    return fail("policy state of " + std::to_string(text.size()) + " bytes over " +
                std::to_string(kMaxPolicyFileBytes));
  }
  return data_folder::write_atomic(state.path, text, platform::Flush::yes);
}

}  // namespace kvx::policy_sync
