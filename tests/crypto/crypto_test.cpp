/*
 * Checks the project's SHA-256, AES-256-GCM, HKDF, P-256 ECDSA and PKCS#8 code against published
 * vectors from a shared vector table and against OpenSSL through the test support helpers. Inputs
 * come from a seeded Mersenne Twister, so every run sees the same bytes. The PKCS#8 tests build
 * documents by hand with the DER builder helpers. They then check which documents the decoder must
 * accept and which it must refuse.
 */
#include <gtest/gtest.h>

#include <random>

#include "common/text.h"
#include "crypto/aes_gcm.h"
#include "crypto/hash.h"
#include "crypto/hkdf.h"
#include "crypto/p256.h"
#include "crypto/p256_pkcs8.h"
#include "der_builder.h"
#include "vectors.h"
#include "openssl_support/openssl_check.h"

namespace kvx::crypto {
namespace {

using test::openssl::unhex;
namespace der = test::der;

// Copies the secret bytes into a std::string so EXPECT_EQ can compare them with plain strings and
// print them on failure.
std::string text_of(const SecretBytes& bytes) { return std::string(view(bytes)); }

// The same seed always gives the same bytes, so failures can be reproduced.
std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  // Only the low eight bits of each 32-bit draw survive the cast to char.
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// A scalar the curve accepts, from a seed.
std::string test_scalar(std::uint32_t seed) {
  // Steps the seed upward and returns the first 32-byte draw that valid_scalar accepts, so the
  // result depends on the seed alone.
  for (;; ++seed) {
    std::string scalar = random_bytes(32, seed);
    if (p256::valid_scalar(scalar)) return scalar;
  }
}

// Used below as the exclusive upper bound for scalars and signature values: the tests expect this
// value rejected and the value minus one accepted.
const std::string kOrder = unhex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");

TEST(Sha256, PiecesGiveTheWholeDigest) {
  const std::string data = random_bytes(200'000, 7);
  Sha256 pieces;
  // 200,000 bytes in 65,536-byte pieces gives three full pieces and a final 3,392-byte piece,
  // since substr clamps at the end; the digest must match one call over the whole buffer.
  for (std::size_t at = 0; at < data.size(); at += 65'536) pieces.update(std::string_view(data).substr(at, 65'536));
  const auto digest = pieces.finish();
  EXPECT_EQ(digest, sha256(data));
  const auto abc = sha256("abc");
  // The digest is raw bytes, so it is viewed as chars and hex-encoded to compare with a fixed
  // string.
  EXPECT_EQ(hex_lower(std::string_view(reinterpret_cast<const char*>(abc.data()), abc.size())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(AesGcm, PublishedVector) {
  const auto& v = test::crypto_vectors()["aes_256_gcm"];
  const std::string key = unhex(v["key"].get<std::string>());
  const std::string iv = unhex(v["iv"].get<std::string>());
  const std::string aad = unhex(v["aad"].get<std::string>());
  const std::string plain = unhex(v["plaintext"].get<std::string>());
  // The sealed form the API returns is the ciphertext followed directly by the tag, so the
  // vector's two fields are joined in that order.
  const std::string sealed = unhex(v["ciphertext"].get<std::string>()) + unhex(v["tag"].get<std::string>());

  EXPECT_EQ(aes_256_gcm_seal(key, iv, aad, plain), sealed);
  auto opened = aes_256_gcm_open(key, iv, aad, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(text_of(*opened), plain);
}

TEST(AesGcm, AnyChangeFailsToOpen) {
  const std::string key = random_bytes(32, 1), nonce = random_bytes(12, 2), plain = random_bytes(200, 3);
  const std::string sealed = *aes_256_gcm_seal(key, nonce, "label", plain);
  // OpenSSL must open what this code sealed, which checks the ciphertext-plus-tag layout from the
  // other side.
  EXPECT_EQ(test::openssl::aes_256_gcm_open(key, nonce, "label", sealed), plain);

  std::string flipped = sealed;
  // With a 200-byte plaintext, offset 17 falls inside the ciphertext, so one flipped bit must
  // break the tag check.
  flipped[17] ^= 0x01;
  EXPECT_FALSE(aes_256_gcm_open(key, nonce, "label", flipped));
  // Only the last letter of the associated data differs.
  EXPECT_FALSE(aes_256_gcm_open(key, nonce, "labem", sealed));
  EXPECT_FALSE(aes_256_gcm_open(key, random_bytes(12, 4), "label", sealed));
  EXPECT_FALSE(aes_256_gcm_open(key, nonce, "label", sealed.substr(0, sealed.size() - 1)));
  // Fifteen bytes is shorter than a whole tag, so this checks that a too-short input is refused
  // rather than read past.
  EXPECT_FALSE(aes_256_gcm_open(key, nonce, "label", sealed.substr(0, 15)));
  // A 31-byte key must make sealing fail instead of producing output.
  EXPECT_FALSE(aes_256_gcm_seal(key.substr(1), nonce, "label", plain));
}

TEST(Hkdf, MatchesOpenSsl) {
  struct Case {
    std::string secret, salt, info;
    std::size_t length;
  };
  // The cases cover an empty salt, an output length that is not a multiple of the 32-byte hash
  // size, and all-empty inputs.
  const Case cases[] = {
      {random_bytes(32, 5), "", "kvx machine protect v1", 32},
      {random_bytes(22, 6), random_bytes(13, 7), "info", 42},
      {"", "", "", 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(hkdf_sha256(c.secret, c.salt, c.info, c.length)),
              test::openssl::hkdf_sha256(c.secret, c.salt, c.info, c.length));
  }
}

TEST(P256, Rfc6979Vectors) {
  const auto& v = test::crypto_vectors()["ecdsa_p256_sha256_rfc6979"];
  const std::string scalar = unhex(v["private_x"].get<std::string>());
  // Appended rather than "\x04" + ...: g++ 12 at -O3 raises a false -Wrestrict on the latter.
  std::string public_key(1, '\x04');
  // The expected public key is the uncompressed form: a 0x04 prefix, then the X and Y coordinates.
  public_key += unhex(v["public_ux"].get<std::string>()) + unhex(v["public_uy"].get<std::string>());
  auto key = p256::SigningKey::from_scalar(scalar);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key(), public_key);
  // The free function must give the same point as a key object built from the same scalar.
  EXPECT_EQ(p256::public_key_of(scalar), public_key);
  // Fixing the count means an emptied vector list fails instead of passing with no checks.
  ASSERT_EQ(v["signatures"].size(), 2u);
  for (const auto& s : v["signatures"]) {
    const std::string message = s["message_ascii"].get<std::string>();
    auto signature = key->sign(message);
    ASSERT_TRUE(signature) << message;
    // Signatures are raw r followed by s; comparing as hex makes a mismatch readable.
    EXPECT_EQ(hex_lower(*signature), hex_lower(unhex(s["r"].get<std::string>() + s["s"].get<std::string>())))
        << message;
    EXPECT_TRUE(p256::verify(public_key, message, *signature));
    EXPECT_TRUE(test::openssl::verify_p256(public_key, message, *signature));
  }
}

TEST(P256, SignaturesAreDeterministicAndVerifyElsewhere) {
  // Four keys, with message lengths 70, 77, 84 and 91 bytes.
  for (std::uint32_t seed = 10; seed < 14; ++seed) {
    auto key = p256::SigningKey::from_scalar(test_scalar(seed));
    ASSERT_TRUE(key);
    const std::string message = random_bytes(seed * 7, seed);
    const auto first = key->sign(message);
    ASSERT_TRUE(first);
    // A second signature over the same message must be byte-identical, which shows the nonce does
    // not come from randomness.
    EXPECT_EQ(key->sign(message), first);
    EXPECT_TRUE(test::openssl::verify_p256(key->public_key(), message, *first));
    EXPECT_TRUE(p256::verify(key->public_key(), message, *first));
    EXPECT_FALSE(p256::verify(key->public_key(), message + "x", *first));
  }
}

TEST(P256, RangeChecks) {
  const std::string zero(32, '\0');
  std::string one(32, '\0');
  one[31] = 1;
  std::string below_order = kOrder;
  // Subtracting one from the last byte gives the order minus one, because that byte is nonzero and
  // no borrow is needed.
  below_order[31] = static_cast<char>(below_order[31] - 1);
  EXPECT_FALSE(p256::valid_scalar(zero));
  EXPECT_TRUE(p256::valid_scalar(one));
  EXPECT_TRUE(p256::valid_scalar(below_order));
  EXPECT_FALSE(p256::valid_scalar(kOrder));
  EXPECT_FALSE(p256::valid_scalar(std::string(32, '\xff')));
  // A 31-byte encoding of one is refused: scalars must be exactly 32 bytes.
  EXPECT_FALSE(p256::valid_scalar(one.substr(1)));
  EXPECT_FALSE(p256::SigningKey::from_scalar(zero));

  // Signature values are r and s, each 32 bytes and each in [1, order); 65 bytes fails on length
  // alone.
  EXPECT_TRUE(p256::valid_signature_values(one + below_order));
  EXPECT_FALSE(p256::valid_signature_values(zero + one));
  EXPECT_FALSE(p256::valid_signature_values(one + kOrder));
  EXPECT_FALSE(p256::valid_signature_values(one + one + "x"));

  // The point for scalar one; from here on it serves as a known valid uncompressed key.
  const std::string point = *p256::public_key_of(one);
  EXPECT_TRUE(p256::valid_public_key(point));
  std::string off_curve = point;
  // Index 64 is the last byte of Y, so flipping its low bit keeps the length but leaves the curve.
  off_curve[64] ^= 0x01;
  EXPECT_FALSE(p256::valid_public_key(off_curve));
  std::string compressed(1, '\x02');
  compressed += point.substr(1, 32);
  // A compressed-form prefix with 33 bytes is refused: only the uncompressed form is accepted.
  EXPECT_FALSE(p256::valid_public_key(compressed));
  EXPECT_FALSE(p256::valid_public_key(point.substr(0, 64)));
}

TEST(Pkcs8, EncodingIsOpenSslsAndReadsBack) {
  // The second scalar starts with a zero byte: it must still be written with 32 bytes.
  for (std::string scalar : {test_scalar(20), std::string(1, '\0') + test_scalar(21).substr(1)}) {
    ASSERT_TRUE(p256::valid_scalar(scalar));
    const std::string public_key = *p256::public_key_of(scalar);
    const auto encoded = p256::encode_pkcs8(scalar, public_key);
    ASSERT_TRUE(encoded);
    // OpenSSL must parse the encoding and recover the same scalar and public key.
    auto parsed = test::openssl::parse_p256_private_key(view(*encoded));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->scalar, scalar);
    EXPECT_EQ(parsed->public_key, public_key);
    // OpenSSL's own PKCS#8 output for the parsed key must match ours byte for byte.
    EXPECT_EQ(hex_lower(parsed->pkcs8), hex_lower(view(*encoded)));
    auto decoded = p256::decode_pkcs8(view(*encoded));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(text_of(*decoded), scalar);
  }
}

// An ECPrivateKey of version 1 with the given private key field and optional fields.
std::string ec_private_key(std::string_view scalar_field, std::string_view optional_fields) {
  // The optional fields are already-encoded context fields, appended unchanged after the OCTET
  // STRING.
  return der::sequence(der::integer(1) + der::octets(scalar_field) + std::string(optional_fields));
}

// The same outer SEQUENCE with an indefinite length and an end-of-contents marker.
std::string indefinite(std::string_view der) {
  // A length byte below 0x80 is the length itself, giving a 2-byte header; otherwise its low bits
  // count the length bytes that follow, so 0x30 0x81 0x8a gives 3.
  const std::size_t header = static_cast<unsigned char>(der[1]) < 0x80 ? 2 : 2 + (der[1] & 0x7f);
  // A length byte of 0x80 marks an indefinite length, closed by two zero bytes; the tag is always
  // written as SEQUENCE.
  return std::string("\x30\x80", 2) + std::string(der.substr(header)) + std::string("\0\0", 2);
}

// The same outer SEQUENCE with its length in one more byte than it needs.
std::string long_form_length(std::string_view der) {
  const std::size_t header = static_cast<unsigned char>(der[1]) < 0x80 ? 2 : 2 + (der[1] & 0x7f);
  const std::size_t length = der.size() - header;
  // Always writes the length in two bytes after 0x82; the content length must fit in 16 bits.
  std::string out("\x30\x82", 2);
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length & 0xff));
  return out + std::string(der.substr(header));
}

TEST(Pkcs8, AcceptAndRejectTable) {
  const std::string scalar = test_scalar(30);
  const std::string public_key = *p256::public_key_of(scalar);
  const std::string other_public_key = *p256::public_key_of(test_scalar(31));
  // A [1] context field holding the public key as a BIT STRING, reused by many cases below.
  const std::string with_public = der::field(1, der::bits(public_key));
  const std::string ours = text_of(*p256::encode_pkcs8(scalar, public_key));

  // A scalar that fits in 31 bytes, written short.
  std::string short_scalar = scalar;
  // Zeroing the top byte makes the scalar fit in 31 bytes; its own public key is computed next so
  // the pair still agrees.
  short_scalar[0] = '\0';
  const std::string short_public = *p256::public_key_of(short_scalar);
  std::string bad_unused_bits = der::field(1, der::bits(public_key));
  // A 65-byte key gives a 66-byte BIT STRING body, so the field starts a1 44 03 42. Index 4 is
  // therefore the unused-bits count, here set to one.
  bad_unused_bits[4] = 1;

  // Keys generated by OpenSSL on P-256 and secp256k1, supplying real PKCS#8 and SEC1 encodings to
  // accept and refuse.
  const auto openssl_p256 = test::openssl::generate_ec_key("prime256v1");
  const auto openssl_k1 = test::openssl::generate_ec_key("secp256k1");

  struct Case {
    const char* name;
    std::string der;
    bool accepted;
  };
  const Case cases[] = {
      {"ours", ours, true},
      {"OpenSSL's own PKCS#8", openssl_p256.pkcs8, true},
      {"inner curve parameters naming prime256v1", der::pkcs8(openssl_p256.sec1), true},
      {"no inner public key", der::pkcs8(ec_private_key(scalar, "")), true},
      {"31-byte scalar read as padded",
       der::pkcs8(ec_private_key(short_scalar.substr(1), der::field(1, der::bits(short_public)))), true},
      {"another curve", openssl_k1.pkcs8, false},
      {"another curve inside the key", der::pkcs8(ec_private_key(scalar, der::field(0, der::kSecp384r1) + with_public)),
       false},
      {"another curve outside the key", der::pkcs8(ec_private_key(scalar, with_public), der::kSecp384r1), false},
      {"secp256k1 key under the P-256 label", der::pkcs8(openssl_k1.sec1), false},
      {"wrong public key", der::pkcs8(ec_private_key(scalar, der::field(1, der::bits(other_public_key)))), false},
      {"public key with unused bits", der::pkcs8(ec_private_key(scalar, bad_unused_bits)), false},
      {"zero scalar", der::pkcs8(ec_private_key(std::string(32, '\0'), "")), false},
      {"scalar n", der::pkcs8(ec_private_key(kOrder, "")), false},
      {"scalar above n", der::pkcs8(ec_private_key(std::string(32, '\xff'), "")), false},
      {"23-byte scalar", der::pkcs8(ec_private_key(scalar.substr(9), "")), false},
      {"33-byte scalar", der::pkcs8(ec_private_key(std::string(1, '\0') + scalar, "")), false},
      {"trailing byte", ours + std::string(1, '\0'), false},
      {"trailing byte inside the private key",
       der::pkcs8(ec_private_key(scalar, with_public) + std::string(1, '\0')), false},
      {"unknown inner field", der::pkcs8(ec_private_key(scalar, with_public + der::field(2, ""))), false},
      {"fields out of order", der::pkcs8(ec_private_key(scalar, with_public + der::field(0, der::kPrime256v1))),
       false},
      {"outer version 1", der::sequence(der::integer(1) + der::sequence(der::kEcPublicKey + der::kPrime256v1) +
                                        der::octets(ec_private_key(scalar, with_public))),
       false},
      {"inner version 0",
       der::pkcs8(der::sequence(der::integer(0) + der::octets(scalar) + with_public)), false},
      {"truncated", ours.substr(0, ours.size() - 1), false},
      // Strict DER: what BER allows and a DER reader refuses.
      {"end-of-contents after the private key",
       der::sequence(der::integer(0) + der::sequence(der::kEcPublicKey + der::kPrime256v1) +
                     der::octets(ec_private_key(scalar, with_public)) + std::string("\0\0", 2)),
       false},
      {"end-of-contents inside the private key",
       der::pkcs8(der::sequence(der::integer(1) + der::octets(scalar) + std::string("\0\0", 2) + with_public)), false},
      {"indefinite outer length", indefinite(ours), false},
      {"long form for a short length", long_form_length(ours), false},
      {"empty", "", false},
      {"not DER", "pcp:KVX-device-0011223344556677", false},
  };
  for (const auto& c : cases) {
    auto decoded = p256::decode_pkcs8(c.der);
    EXPECT_EQ(decoded.has_value(), c.accepted) << c.name;
    // The 31-byte case must decode to 32 bytes with a leading zero, which equals short_scalar.
    if (decoded && std::string_view(c.name).starts_with("31-byte")) {
      EXPECT_EQ(text_of(*decoded), short_scalar);
    } else if (decoded && std::string_view(c.name) == "ours") {
      EXPECT_EQ(text_of(*decoded), scalar);
    }
  }
}

}  // namespace
}  // namespace kvx::crypto
