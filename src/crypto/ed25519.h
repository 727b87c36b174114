#pragma once
// The agent's one door to its crypto library: Ed25519 verification.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kvx::crypto {

using Ed25519Signature = std::array<std::uint8_t, 64>;

// A public key whose 32 bytes decode to a point of the curve.
class Ed25519PublicKey {
 public:
  // Nothing when the bytes are not 32 or not a valid point encoding (y >= p, no x for y, or a sign
  // bit on x = 0).
  static std::optional<Ed25519PublicKey> from_bytes(std::string_view bytes);
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  bool operator==(const Ed25519PublicKey&) const = default;

 private:
  explicit Ed25519PublicKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, 32> bytes_;
};

// Pure Ed25519; a signature whose S is not below the group order is refused, so no second valid
// form of a signature exists.
bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message, const Ed25519Signature& signature);

}  // namespace kvx::crypto
