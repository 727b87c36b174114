#pragma once
// Reading the server's consent state; the fetch is lenient about the policy version.
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "consent_sync/consent_sync.h"

namespace kvx::consent_sync {

// The answer to the fetch may leave out the policy version (read as the empty text); every
// other answer must carry it.
enum class PolicyVersion { Required, Optional };

Result<ConsentReply> read_consent_reply(const nlohmann::json& value, PolicyVersion policy_version);

}  // namespace kvx::consent_sync
