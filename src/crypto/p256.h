#pragma once
// ECDSA over P-256 with SHA-256. Public keys are the 65-byte uncompressed point 0x04 || X || Y,
// scalars 32 bytes big-endian, signatures r || s with 32 bytes each.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "crypto/secret_bytes.h"

namespace kvx::crypto::p256 {

inline constexpr std::size_t kScalarSize = 32;
inline constexpr std::size_t kPublicKeySize = 65;
inline constexpr std::size_t kSignatureSize = 64;

// 32 bytes holding a number in 1 .. n-1.
bool valid_scalar(std::string_view scalar);
// 65 bytes, uncompressed, on the curve.
bool valid_public_key(std::string_view point);
// 64 bytes with r and s each in 1 .. n-1.
bool valid_signature_values(std::string_view signature);

// The DER form of a signature r || s (a SEQUENCE of the two INTEGERs, at most 72 bytes);
// nothing when it is not 64 bytes.
std::optional<std::string> signature_der(std::string_view signature);

// The public key of a valid scalar.
std::optional<std::string> public_key_of(std::string_view scalar);

// Verifies a signature over the SHA-256 digest of the message.
bool verify(std::string_view public_key, std::string_view message, std::string_view signature);

// A private key ready to sign; signatures are deterministic (RFC 6979 with HMAC-SHA-256).
// One thread at a time.
class SigningKey {
 public:
  static std::optional<SigningKey> from_scalar(std::string_view scalar);

  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  ~SigningKey();

  const std::string& public_key() const;
  // Signs the message's SHA-256 digest; errors carry no key material.
  Result<std::string> sign(std::string_view message);

 private:
  struct State;
  explicit SigningKey(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kvx::crypto::p256
