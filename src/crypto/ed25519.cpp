#include "crypto/ed25519.h"

#include <botan/bigint.h>
#include <botan/numthry.h>
#include <botan/sodium.h>

#include <algorithm>

namespace kvx::crypto {
namespace {

// 2^255 - 19 and d = -121665/121666 mod p.
const Botan::BigInt& field_prime() {
  static const Botan::BigInt p = (Botan::BigInt(1) << 255) - 19;
  return p;
}

const Botan::BigInt& curve_d() {
  static const Botan::BigInt d("0x52036CEE2B6FFE738CC740797779E89800700A4D4141D8AB75EB4DCA135978A3");
  return d;
}

// The group order L, little-endian like the S half of a signature.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// RFC 8032 point decoding without computing x: y < p, (y^2 - 1)/(d y^2 + 1) a square mod p, and
// no sign bit on x = 0. Botan's key constructor checks only the length.
bool decodes_to_point(const std::array<std::uint8_t, 32>& bytes) {
  std::array<std::uint8_t, 32> big_endian;
  std::reverse_copy(bytes.begin(), bytes.end(), big_endian.begin());
  const bool x_sign = (big_endian[0] & 0x80) != 0;
  big_endian[0] &= 0x7f;
  const Botan::BigInt y = Botan::BigInt::decode(big_endian.data(), big_endian.size());
  const Botan::BigInt& p = field_prime();
  if (y >= p) return false;
  const Botan::BigInt y2 = (y * y) % p;
  const Botan::BigInt u = (y2 + p - 1) % p;
  const Botan::BigInt v = (curve_d() * y2 + 1) % p;
  if (u.is_zero()) return !x_sign;
  // u/v is a square exactly when u*v is (v^2 is one); Euler's criterion.
  const Botan::BigInt legendre = Botan::power_mod((u * v) % p, (p - 1) >> 1, p);
  return legendre == 1;
}

bool scalar_below_order(const Ed25519Signature& signature) {
  for (std::size_t i = 32; i-- > 0;) {
    const std::uint8_t s = signature[32 + i];
    if (s != kGroupOrder[i]) return s < kGroupOrder[i];
  }
  return false;
}

}  // namespace

std::optional<Ed25519PublicKey> Ed25519PublicKey::from_bytes(std::string_view bytes) {
  if (bytes.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  if (!decodes_to_point(key)) return std::nullopt;
  return Ed25519PublicKey(key);
}

bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message, const Ed25519Signature& signature) {
  if (!scalar_below_order(signature)) return false;
  // The shared library exports pure Ed25519 verification through its libsodium-compatible call.
  return Botan::Sodium::crypto_sign_ed25519_verify_detached(
             signature.data(), reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
             key.bytes().data()) == 0;
}

}  // namespace kvx::crypto
