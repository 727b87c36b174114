#include "support/test_signing.h"

#include <botan/ed25519.h>

#include <stdexcept>

#include "common/text.h"
#include "crypto/base64.h"
#include "crypto/hash.h"
#include "signed_envelope/signed_envelope.h"

namespace kvx::test {

TestSigningKey TestSigningKey::from_label(std::string_view label) {
  const crypto::Digest seed = crypto::sha256(label);
  TestSigningKey key;
  std::array<std::uint8_t, 32> public_key;
  Botan::ed25519_gen_keypair(public_key.data(), key.secret_.data(), seed.data());
  key.public_key_.assign(reinterpret_cast<const char*>(public_key.data()), public_key.size());
  return key;
}

std::string TestSigningKey::sign(std::string_view message) const {
  const crypto::Ed25519Signature bytes = signature(message);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

crypto::Ed25519Signature TestSigningKey::signature(std::string_view message) const {
  crypto::Ed25519Signature bytes;
  Botan::ed25519_sign(bytes.data(), reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                      secret_.data(), nullptr, 0);
  return bytes;
}

std::string TestSigningKey::public_key_hex() const { return hex_lower(public_key_); }

std::string TestSigningKey::public_key_base64() const { return base64(public_key_); }

crypto::Ed25519PublicKey TestSigningKey::public_key() const {
  auto key = crypto::Ed25519PublicKey::from_bytes(public_key_);
  if (!key) throw std::logic_error("a generated Ed25519 key did not decode");
  return *key;
}

std::string TestSigningKey::key_id() const { return signed_envelope::key_id_of(public_key_); }

// TEST-ONLY seeds; tests/agent/CMakeLists.txt holds the public keys they give.
const TestSigningKey& test_policy_root() {
  static const TestSigningKey key = TestSigningKey::from_label("kvx test policy root");
  return key;
}

const TestSigningKey& test_release_root() {
  static const TestSigningKey key = TestSigningKey::from_label("kvx test release root");
  return key;
}

std::string with_scalar_plus_order(std::string signature) {
  static constexpr unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                              0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                              0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  if (signature.size() != 64) throw std::invalid_argument("not a 64-byte signature");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = static_cast<unsigned char>(signature[32 + i]) + order[i] + carry;
    signature[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  return signature;
}

std::string base64(std::string_view bytes) { return crypto::base64_encode(bytes); }

nlohmann::json working_key_cert(const TestSigningKey& working_key, std::string_view purpose,
                                std::string_view not_before, std::string_view not_after, std::uint64_t serial) {
  return {{"serial", serial},
          {"key_id", working_key.key_id()},
          {"purpose", purpose},
          {"not_before", not_before},
          {"not_after", not_after},
          {"public_key", working_key.public_key_base64()}};
}

std::string signed_certificate_text(const nlohmann::json& cert, const TestSigningKey& root) {
  return signed_envelope_text("cert", cert, root);
}

std::string signed_envelope_text(std::string_view member, const nlohmann::json& payload, const TestSigningKey& key) {
  nlohmann::json envelope = nlohmann::json::object();
  envelope[std::string(member)] = payload;
  envelope["signature"] = base64(key.sign(signed_envelope::canonical_json_bytes(payload)));
  return envelope.dump();
}

nlohmann::json policy_body(std::string_view organization_id, std::string_view policy_id, std::uint64_t version,
                           const nlohmann::json& policy) {
  return {{"organization_id", organization_id}, {"policy_id", policy_id}, {"version", version}, {"policy", policy}};
}

std::string signed_policy_envelope(std::string_view organization_id, std::string_view policy_id,
                                   std::uint64_t version, const nlohmann::json& policy) {
  return signed_envelope_text("body", policy_body(organization_id, policy_id, version, policy), test_policy_root());
}

}  // namespace kvx::test
