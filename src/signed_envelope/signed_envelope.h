#pragma once
// What the server signs with Ed25519: the canonical byte form every signature covers, working-key
// certificates and the check of a payload against the keys they certify.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "crypto/ed25519.h"

namespace kvx::signed_envelope {

// No whitespace, members sorted by their UTF-8 bytes, the agent's writer's escapes and numbers.
// Recursive: give it values read with json::parse_untrusted_text, whose depth is bounded.
std::string canonical_json_bytes(const nlohmann::json& value);

// The member as text: "field has wrong type" (missing or not a string) or "field must be
// printable ASCII" (empty, over 128 characters, or outside 0x20..0x7E, or '"' or '\').
Result<std::string> printable_field(const nlohmann::json& object, std::string_view key);

// Standard Base64 with canonical padding and no trailing bits; nothing otherwise.
std::optional<std::string> decode_base64_strict(std::string_view text);

// Nothing when the length is not 64.
std::optional<crypto::Ed25519Signature> signature_from_bytes(std::string_view bytes);

// A root key built in as 64 lowercase hex characters; nothing when empty or malformed.
std::optional<crypto::Ed25519PublicKey> root_key_from_hex(std::string_view hex);

struct WorkingKey {
  std::string key_id;
  crypto::Ed25519PublicKey public_key;
};

inline constexpr std::string_view kReleaseSigning = "release-signing";
inline constexpr std::string_view kModelSigning = "model-signing";

// The certified key, or the text of the first check that fails.
Result<WorkingKey> verify_working_key_certificate(std::string_view certificate_text,
                                                  const crypto::Ed25519PublicKey& root_key,
                                                  const std::set<std::string, std::less<>>& revoked_key_ids,
                                                  std::int64_t now_unix_nanoseconds,
                                                  std::string_view expected_purpose);

// True when one of the keys, tried in order, verifies the signature over the message.
bool verify_with_any_key(std::span<const WorkingKey> keys, std::string_view message,
                         const crypto::Ed25519Signature& signature);

// Lowercase hex SHA-256 of the 32 key bytes.
std::string key_id_of(std::string_view key_bytes);

// "malformed public key" when the bytes are not a valid point encoding.
Result<crypto::Ed25519PublicKey> working_key_from_bytes(std::string_view bytes);

// RFC 3339 date and time ("T", "t" or a blank; optional fraction; "Z", "z" or an offset) as
// nanoseconds since 1970 UTC; nothing when malformed. Instants outside the 64-bit range saturate.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

}  // namespace kvx::signed_envelope
