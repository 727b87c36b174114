/*
 * Turns a server's JSON answer into a ConsentReply, giving the malformed-response error for
 * anything other than an object with a boolean "granted" and an unsigned integer "revision". The
 * policy version is checked only when the caller requires it, and outcome_text gives the texts of
 * the two failed sync outcomes.
 */
#include <string>

#include "consent_sync/consent_reply.h"
#include "consent_sync/consent_sync.h"

namespace kvx::consent_sync {

Result<ConsentReply> read_consent_reply(const nlohmann::json& value, PolicyVersion policy_version) {
  const auto malformed = [] { return fail(std::string(server_link::kMalformedResponse)); };
  if (!value.is_object()) return malformed();
  const auto granted = value.find("granted");
  const auto revision = value.find("revision");
  // Strict integers: 4.0, 1e3, -1 and numbers beyond 64 bits are not revisions.
  if (granted == value.end() || !granted->is_boolean() || revision == value.end() ||
      !revision->is_number_unsigned()) {
    return malformed();
  }
  ConsentReply reply{granted->get<bool>(), revision->get<std::uint64_t>(), {}};
  // A "policy_version" that is present but not a string counts as absent: with Optional the reply
  // keeps the empty text, and with Required the whole reply is malformed.
  const auto version = value.find("policy_version");
  if (version != value.end() && version->is_string()) {
    reply.policy_version = version->get<std::string>();
  } else if (policy_version == PolicyVersion::Required) {
    return malformed();
  }
  return reply;
}

Result<ConsentReply> parse_consent_reply(const nlohmann::json& value) {
  return read_consent_reply(value, PolicyVersion::Required);
}

std::string_view outcome_text(SyncOutcome outcome) {
  switch (outcome) {
    case SyncOutcome::ServerUnreachable:
      return kServerUnreachable;
    case SyncOutcome::ServerRefused:
      return kServerRefused;
    case SyncOutcome::Synced:
      break;
  }
  // Synced falls through to the empty text, which callers get for a sync with nothing to report.
  return {};
}

}  // namespace kvx::consent_sync
