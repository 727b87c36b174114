/*
 * Derives Ed25519 keys from labels and builds the signed JSON texts the agent receives from its
 * backend: certificates, policy envelopes, release answers and model pack grants. Each envelope
 * wraps its payload and a Base64 signature over the payload's canonical bytes in one object.
 * Release answers and pack grants chain two steps: a working key from a fixed label is certified
 * by the test release root, and that key then signs the record or manifest. Validity times come
 * from the current system clock on each call.
 */
#include "support/test_signing.h"

#include <botan/sodium.h>

#include <chrono>
#include <stdexcept>

#include "common/text.h"
#include "common/time_text.h"
#include "crypto/base64.h"
#include "crypto/hash.h"
#include "signed_envelope/signed_envelope.h"

namespace kvx::test {

TestSigningKey TestSigningKey::from_label(std::string_view label) {
  // The 32-byte SHA-256 digest serves directly as the Ed25519 seed, so the key depends only on the
  // label.
  const crypto::Digest seed = crypto::sha256(label);
  TestSigningKey key;
  std::array<std::uint8_t, 32> public_key;
  // The call fills secret_ and a separate array with the 32 public key bytes, which are then kept
  // as a byte string.
  Botan::Sodium::crypto_sign_ed25519_seed_keypair(public_key.data(), key.secret_.data(), seed.data());
  key.public_key_.assign(reinterpret_cast<const char*>(public_key.data()), public_key.size());
  return key;
}

std::string TestSigningKey::sign(std::string_view message) const {
  const crypto::Ed25519Signature bytes = signature(message);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

crypto::Ed25519Signature TestSigningKey::signature(std::string_view message) const {
  crypto::Ed25519Signature bytes;
  // The length output is not needed: a detached Ed25519 signature always fills the 64-byte array.
  unsigned long long length = 0;
  Botan::Sodium::crypto_sign_ed25519_detached(bytes.data(), &length, reinterpret_cast<const std::uint8_t*>(message.data()),
                                              message.size(), secret_.data());
  return bytes;
}

std::string TestSigningKey::public_key_hex() const { return hex_lower(public_key_); }

std::string TestSigningKey::public_key_base64() const { return base64(public_key_); }

crypto::Ed25519PublicKey TestSigningKey::public_key() const {
  auto key = crypto::Ed25519PublicKey::from_bytes(public_key_);
  // Public key bytes from a key pair just generated are expected to decode, so a failure is a
  // logic error rather than a test outcome.
  if (!key) throw std::logic_error("a generated Ed25519 key did not decode");
  return *key;
}

std::string TestSigningKey::key_id() const { return signed_envelope::key_id_of(public_key_); }

// TEST-ONLY seeds; tests/agent/CMakeLists.txt holds the public keys they give.
const TestSigningKey& test_policy_root() {
  // Built once on first use, so every test signs with the same root.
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
  // Adds the 32-byte table to bytes 32 to 63 as little-endian numbers, lowest byte first, carrying
  // each overflow into the next byte; the first 32 bytes stay untouched.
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
  // The signed bytes are the canonical form of the payload, so the member order of the dumped
  // envelope need not match what was signed.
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

namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A working key's certificate, valid from an hour ago for the next 89 days.
std::string current_certificate(const TestSigningKey& working_key, std::string_view purpose) {
  const auto now = unix_now();
  // The window runs from now minus 3600 seconds to now plus 89 × 86400 = 7,689,600 seconds.
  return signed_certificate_text(
      working_key_cert(working_key, purpose, utc_time_text(now - 3600), utc_time_text(now + 89 * 86400)));
}

}  // namespace

nlohmann::json release_record(std::string_view version, std::string_view package) {
  const auto now = unix_now();
  // For version 1.0.0 the file name is kvx-agent_1.0.0.msi; size is the package's byte count and
  // sha256 its hex digest, so a download can be checked against them.
  return {{"schema_version", 1},
          {"product", "kvx-agent"},
          {"version", version},
          {"minimum_from_version", "0.5.0"},
          {"file_name", "kvx-agent_" + std::string(version) + ".msi"},
          {"size", package.size()},
          {"sha256", crypto::sha256_hex(package)},
          {"release_channel", "stable"},
          {"created_at", utc_time_text(now - 86400)},
          {"expires_at", utc_time_text(now + 4 * 86400)}};
}

std::string signed_release_answer(const nlohmann::json& record) {
  // The same label gives the same working key on each call; its certificate is signed by the
  // default root, test_release_root.
  const auto key = TestSigningKey::from_label("release working key");
  // Parsing the signed texts back embeds them as JSON objects rather than as strings inside the
  // answer.
  const nlohmann::json answer = {{"certificate", nlohmann::json::parse(current_certificate(key, "release-signing"))},
                                 {"release", nlohmann::json::parse(signed_envelope_text("release", record, key))}};
  return answer.dump();
}

std::string signed_pack_grant(std::string_view model) {
  // Only the model bytes vary, and they reach the manifest through its sha256; every other field
  // is fixed.
  const nlohmann::json manifest = {{"model_id", "m"},
                                   {"model_version", "1.2.0"},
                                   {"minimum_agent_version", "0.5.0"},
                                   {"sha256", crypto::sha256_hex(model)},
                                   {"created_at", "2026-01-01T00:00:00Z"},
                                   {"expires_at", "2099-01-01T00:00:00Z"},
                                   {"evaluation_id", "eval-7"},
                                   {"release_channel", "stable"},
                                   {"schema_version", 7}};
  const auto key = TestSigningKey::from_label("model working key");
  const nlohmann::json grant = {{"certificate", nlohmann::json::parse(current_certificate(key, "model-signing"))},
                                {"manifest", nlohmann::json::parse(signed_envelope_text("manifest", manifest, key))},
                                {"grant", "grant-1"}};
  return grant.dump();
}

}  // namespace kvx::test
