/*
 * Checks Ed25519 signature verification against published vectors and checks public key decoding
 * on edge-case encodings. Each vector also gets three altered forms that must fail: the message
 * with a byte appended, the signature with a bit flipped, and the signature with the group order
 * added to S.
 */
#include <gtest/gtest.h>

#include "crypto/ed25519.h"
#include "openssl_support/openssl_check.h"
#include "support/test_signing.h"
#include "vectors.h"

namespace kvx::crypto {
namespace {

using test::openssl::unhex;

// Bytes are copied from the start of the array; input shorter than the array leaves the rest zero,
// and input must not be longer than the array.
Ed25519Signature signature_of(const std::string& bytes) {
  Ed25519Signature signature{};
  std::copy(bytes.begin(), bytes.end(), signature.begin());
  return signature;
}

TEST(Ed25519, Rfc8032Vectors) {
  const auto& vectors = test::crypto_vectors()["ed25519_rfc8032"];
  // Adding the order to an all-zero S yields the order itself, so this checks the helper's
  // constant against the vector file.
  EXPECT_EQ(test::with_scalar_plus_order(std::string(64, '\0')).substr(32),
            unhex(vectors["group_order_L_little_endian"].get<std::string>()));
  for (const auto& v : vectors["vectors"]) {
    const auto key = Ed25519PublicKey::from_bytes(unhex(v["public"].get<std::string>()));
    ASSERT_TRUE(key.has_value());
    const std::string message = unhex(v["message_hex"].get<std::string>());
    const Ed25519Signature signature = signature_of(unhex(v["signature"].get<std::string>()));
    EXPECT_TRUE(ed25519_verify(*key, message, signature));
    EXPECT_FALSE(ed25519_verify(*key, message + "x", signature));
    Ed25519Signature altered = signature;
    // Byte 0 lies in the R half of the signature.
    altered[0] ^= 1;
    EXPECT_FALSE(ed25519_verify(*key, message, altered));
    // S + L is the same scalar modulo L: a second form that must not verify.
    const std::string plus_order = test::with_scalar_plus_order(unhex(v["signature"].get<std::string>()));
    EXPECT_FALSE(ed25519_verify(*key, message, signature_of(plus_order)));
  }
}

TEST(Ed25519, PublicKeyMustDecodeToAPoint) {
  const std::string p_little_endian = unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // Encodings are little-endian y with the top bit of the last byte holding the sign of x; each
  // name gives the y and sign bit under test.
  const Case cases[] = {
      {"y = 1 (the neutral point)", unhex("0100000000000000000000000000000000000000000000000000000000000000"), true},
      {"y = 1 with the sign of x = 0", unhex("0100000000000000000000000000000000000000000000000000000000000080"), false},
      {"y = p - 1 (x = 0)", unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), true},
      {"y = p", p_little_endian, false},
      {"y = p + 1", unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
      {"y = 2^255 - 1", unhex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
      {"y = 2, no x", unhex("0200000000000000000000000000000000000000000000000000000000000000"), false},
      {"31 bytes", std::string(31, '\0'), false},
      {"33 bytes", unhex("0100000000000000000000000000000000000000000000000000000000000000") + '\0', false},
      {"RFC 8032 key", unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(Ed25519PublicKey::from_bytes(c.bytes).has_value(), c.valid) << c.name;
}

}  // namespace
}  // namespace kvx::crypto
