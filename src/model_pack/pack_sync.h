#pragma once
// Model-pack sync: asks the backend for a grant, checks the signed manifest, downloads the model,
// checks its hash and installs it into the model store as the active model.
#include <cstdint>
#include <set>
#include <string>
#include <variant>

#include "common/result.h"
#include "crypto/ed25519.h"
#include "model_store/model_store.h"
#include "platform/random.h"
#include "server_link/signed_request.h"
#include "versions/version.h"

namespace kvx::model_pack {

inline constexpr std::string_view kGrantPath = "/v1/devices/pack-grant";
inline constexpr std::string_view kPackPath = "/v1/devices/pack";
inline constexpr std::size_t kMaxPackBytes = 8u << 20;

struct NoPack {
  bool operator==(const NoPack&) const = default;
};
// The offered version is not newer than the floor: nothing verified, downloaded or logged.
struct UpToDate {
  bool operator==(const UpToDate&) const = default;
};
struct Installed {
  versions::Version version;
  bool operator==(const Installed&) const = default;
};
struct Refused {
  std::string text;
  bool operator==(const Refused&) const = default;
};
using PackSyncOutcome = std::variant<NoPack, UpToDate, Installed, Refused>;

// The error is that of a request (transport, HTTP or size); every other failure is a refusal.
// The data key and nonce come from `random`.
Result<PackSyncOutcome> sync_model_pack(server_link::ServerLink& link, const model_store::ModelStore& store,
                                        const crypto::Ed25519PublicKey& root_key,
                                        const std::set<std::string, std::less<>>& revoked_key_ids,
                                        const versions::Version& agent_version, std::int64_t now_unix_nanoseconds,
                                        platform::Random& random);

}  // namespace kvx::model_pack
