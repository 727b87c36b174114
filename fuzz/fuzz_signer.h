#pragma once
// A fixed Ed25519 key that signs what a fuzz input holds, so that the input reaches the checks
// behind a signature.
#include <botan/sodium.h>

#include <cstdint>
#include <string>

#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "signed_envelope/signed_envelope.h"

namespace kvx::fuzz {

class FuzzSigner {
 public:
  explicit FuzzSigner(std::uint8_t seed_byte) {
    const std::uint8_t seed[32] = {seed_byte};
    std::uint8_t public_key[32];
    Botan::Sodium::crypto_sign_ed25519_seed_keypair(public_key, secret_, seed);
    public_key_ = *crypto::Ed25519PublicKey::from_bytes(std::string_view(reinterpret_cast<char*>(public_key), 32));
  }

  const crypto::Ed25519PublicKey& public_key() const { return *public_key_; }

  // {member: payload, "signature": Base64 of the signature over the payload's canonical form}.
  std::string envelope(const char* member, const nlohmann::json& payload) const {
    const std::string canonical = signed_envelope::canonical_json_bytes(payload);
    std::uint8_t signature[64];
    unsigned long long length = 0;
    Botan::Sodium::crypto_sign_ed25519_detached(signature, &length, reinterpret_cast<const std::uint8_t*>(canonical.data()),
                                                canonical.size(), secret_);
    nlohmann::json envelope = {{member, payload}};
    envelope["signature"] = crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(signature), 64));
    return envelope.dump();
  }

 private:
  std::uint8_t secret_[64];
  std::optional<crypto::Ed25519PublicKey> public_key_;
};

}  // namespace kvx::fuzz
