#pragma once
// Ed25519 signing for tests: keys from fixed seeds, the two test root keys that the test build
// settings carry, and builders of signed certificates and envelopes as the server sends them.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crypto/ed25519.h"

namespace kvx::test {

class TestSigningKey {
 public:
  // The key whose seed is the SHA-256 of the label: the same label always gives the same key.
  static TestSigningKey from_label(std::string_view label);

  // 64 bytes, Pure Ed25519.
  std::string sign(std::string_view message) const;
  crypto::Ed25519Signature signature(std::string_view message) const;

  const std::string& public_key_bytes() const { return public_key_; }
  std::string public_key_hex() const;
  std::string public_key_base64() const;
  crypto::Ed25519PublicKey public_key() const;
  // Lowercase hex SHA-256 of the public key bytes.
  std::string key_id() const;

 private:
  TestSigningKey() = default;
  std::array<std::uint8_t, 64> secret_{};  // seed, then public key
  std::string public_key_;
};

// The roots whose public keys kvx_build_settings_test holds (policy_root_key_hex(),
// release_root_key_hex()).
const TestSigningKey& test_policy_root();
const TestSigningKey& test_release_root();

// The signature with the group order L added to its S half: the same signature modulo L in a second
// form, which verification must refuse.
std::string with_scalar_plus_order(std::string signature);

// Standard Base64 of bytes.
std::string base64(std::string_view bytes);

// The six certificate fields of a working key; change members of the result to test a check.
nlohmann::json working_key_cert(const TestSigningKey& working_key, std::string_view purpose,
                                std::string_view not_before, std::string_view not_after,
                                std::uint64_t serial = 1);

// {"cert": cert, "signature": Base64 of the root's signature over the canonical form of cert}.
std::string signed_certificate_text(const nlohmann::json& cert, const TestSigningKey& root = test_release_root());

// {member: payload, "signature": Base64 of the key's signature over the canonical form of payload}.
std::string signed_envelope_text(std::string_view member, const nlohmann::json& payload, const TestSigningKey& key);

// The body of a policy envelope.
nlohmann::json policy_body(std::string_view organization_id, std::string_view policy_id, std::uint64_t version,
                           const nlohmann::json& policy = nlohmann::json::object());

// A policy envelope signed by the test policy root.
std::string signed_policy_envelope(std::string_view organization_id, std::string_view policy_id,
                                   std::uint64_t version, const nlohmann::json& policy = nlohmann::json::object());

// A release record of these package bytes at this version, created a day ago, expiring in four days.
nlohmann::json release_record(std::string_view version, std::string_view package);

// The backend's release answer: the record signed through a "release-signing" working key
// certified by the test release root from an hour ago for 89 days.
std::string signed_release_answer(const nlohmann::json& record);

// The backend's model pack grant for a model of version 1.2.0, its manifest signed through a
// "model-signing" working key certified the same way.
std::string signed_pack_grant(std::string_view model);

}  // namespace kvx::test
