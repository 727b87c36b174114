#pragma once
// The signed release metadata the backend offers: a working-key certificate for
// "release-signing" and an envelope whose payload is the release record.
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "crypto/ed25519.h"
#include "update_staging/update_staging.h"
#include "versions/version.h"

namespace kvx::release_check {

// The compact envelope text may be at most this long.
inline constexpr std::size_t kMaxReleaseText = 8192;

// The agent installed, as the package manager records it.
struct InstalledAgent {
  std::string version;    // in the package manager's form, "1:0.9.13" as well as "0.5.3"
  bool complete = true;   // installed and configured, nothing left unfinished
};

// Two versions in the package manager's order.
using VersionOrder = std::function<std::strong_ordering(std::string_view, std::string_view)>;

// What a record is compared against.
struct ReleaseContext {
  std::int64_t now = 0;  // nanoseconds since 1970 UTC
  InstalledAgent installed;
  std::optional<versions::Version> floor;
  VersionOrder order;
};

// The record's checks in their fixed order; the first failure's text. Versions are compared with
// the installed one in the package manager's order. A version equal to the floor passes, marked as
// a retry, while the installed version is below the floor, or is the floor's but not complete.
Result<update_staging::AcceptedRelease> check_release_record(const nlohmann::json& record,
                                                             const ReleaseContext& context);

// The envelope text as {"release": {...}, "signature": Base64 of 64 bytes}: the record and the
// signature, or "malformed envelope".
struct ReleaseEnvelope {
  nlohmann::json record;
  crypto::Ed25519Signature signature{};
};
Result<ReleaseEnvelope> parse_release_envelope(std::string_view text);

// Nothing when the answer offers no release; else the accepted release or the refusal text
// (certificate, size, envelope, signature, then the record).
std::optional<Result<update_staging::AcceptedRelease>> verify_release_answer(
    const nlohmann::json& answer, const crypto::Ed25519PublicKey& root_key, const ReleaseContext& context);

}  // namespace kvx::release_check
