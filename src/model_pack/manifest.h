#pragma once
// The signed model manifest: its envelope, its signature by a certified working key and the rules
// of its nine fields.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "signed_envelope/signed_envelope.h"
#include "versions/version.h"

namespace kvx::model_pack {

inline constexpr std::size_t kMaxManifestBytes = 8192;
inline constexpr std::string_view kReplay = "rollback or replay: version not newer than last accepted";

// What the sync uses of a manifest that passed every rule.
struct ModelManifest {
  std::string model_id;          // a plain file-name stem
  versions::Version model_version;
  std::string sha256;            // 64 lowercase hex characters
};

// The offered version of a manifest envelope that nothing has checked yet, when it reads as one.
std::optional<versions::Version> offered_version(const nlohmann::json& envelope);

// The body of the envelope text once its form holds and one of the keys signed it: "manifest too
// large", "malformed envelope", "signature not valid for any trusted key".
Result<nlohmann::json> verified_manifest_body(std::string_view envelope_text,
                                              std::span<const signed_envelope::WorkingKey> keys);

// The body's rules in their order; the first that fails refuses with its text. `floor` is the
// store's last accepted version.
Result<ModelManifest> check_manifest_body(const nlohmann::json& body, const versions::Version& agent_version,
                                          const std::optional<versions::Version>& floor,
                                          std::int64_t now_unix_nanoseconds);

}  // namespace kvx::model_pack
