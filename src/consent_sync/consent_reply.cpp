#include <string>

#include "consent_sync/consent_sync.h"

namespace kvx::consent_sync {

Result<ConsentReply> parse_consent_reply(const nlohmann::json& value) {
  const auto malformed = [] { return fail(std::string(server_link::kMalformedResponse)); };
  if (!value.is_object()) return malformed();
  const auto granted = value.find("granted");
  const auto revision = value.find("revision");
  const auto policy_version = value.find("policy_version");
  // Strict integers: 4.0, 1e3, -1 and numbers beyond 64 bits are not revisions.
  if (granted == value.end() || !granted->is_boolean() || revision == value.end() ||
      !revision->is_number_unsigned() || policy_version == value.end() || !policy_version->is_string()) {
    return malformed();
  }
  return ConsentReply{granted->get<bool>(), revision->get<std::uint64_t>(), policy_version->get<std::string>()};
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
  return {};
}

}  // namespace kvx::consent_sync
