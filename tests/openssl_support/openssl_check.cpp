/*
 * Gives tests a second, OpenSSL-based implementation to check the project's crypto results
 * against: P-256 ECDSA verification, private-key parsing, key generation, HKDF-SHA256, AES-256-GCM
 * opening, and hex and Base64 decoding. Helpers in the anonymous namespace turn raw forms, a
 * 65-byte point and a 64-byte r||s signature, into OpenSSL objects or DER. Objects sit in a
 * unique_ptr whose Deleter calls their own free function, while buffers the i2d calls allocate are
 * released with OPENSSL_free. Verification, parsing and opening report failure as false or
 * nullopt; pkcs8_of, generate_ec_key, hkdf_sha256, unhex and unbase64 throw instead.
 */
#include "openssl_support/openssl_check.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "openssl_support/openssl_handle.h"

namespace kvx::test::openssl {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

Pkey public_p256(std::string_view point) {
  // A writable array because the parameter constructor takes char*; the size 0 makes OpenSSL
  // measure the name up to its terminating NUL.
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  // Any failure to create the context or import the point yields a null key, which verify_p256_der
  // reads as a failed verification.
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return nullptr;
  }
  return Pkey(key);
}

std::string der_signature(std::string_view signature) {
  Sig sig(ECDSA_SIG_new());
  // r is the first 32 bytes and s the last 32, both big-endian; verify_p256 has already checked
  // that the length is 64.
  BIGNUM* r = BN_bin2bn(bytes_of(signature), 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes_of(signature) + 32, 32, nullptr);
  // set0 hands ownership of r and s to sig, so they are freed with it and not separately.
  ECDSA_SIG_set0(sig.get(), r, s);
  unsigned char* out = nullptr;
  // With out null, i2d allocates the buffer itself, which is why it is freed with OPENSSL_free
  // after the copy.
  const int size = i2d_ECDSA_SIG(sig.get(), &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(size));
  OPENSSL_free(out);
  return der;
}

std::string pkcs8_of(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (info == nullptr) throw std::runtime_error("EVP_PKEY2PKCS8");
  unsigned char* out = nullptr;
  const int size = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  PKCS8_PRIV_KEY_INFO_free(info);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(size));
  OPENSSL_free(out);
  return der;
}

}  // namespace

bool verify_p256(std::string_view public_key, std::string_view message, std::string_view signature) {
  // Any other length cannot split into two 32-byte halves, so it fails before OpenSSL is called.
  if (signature.size() != 64) return false;
  return verify_p256_der(public_key, message, der_signature(signature));
}

bool verify_p256_der(std::string_view public_key, std::string_view message, std::string_view der) {
  Pkey key = public_p256(public_key);
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  // Hashes the message with SHA-256 and checks in one call; only 1 means valid, since 0 is a bad
  // signature and negative values are errors.
  return EVP_DigestVerify(ctx.get(), bytes_of(der), der.size(), bytes_of(message), message.size()) == 1;
}

std::optional<ParsedKey> parse_p256_private_key(std::string_view der) {
  const unsigned char* cursor = bytes_of(der);
  // d2i_AutoPrivateKey accepts either PKCS#8 or the traditional key form and works out which one
  // it has; the cursor moves past what it read.
  Pkey key(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size())));
  if (!key) return std::nullopt;
  char group[64] = {};
  std::size_t group_size = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_size) != 1 ||
      std::string_view(group) != "prime256v1") {
    return std::nullopt;
  }
  BIGNUM* scalar_bn = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar_bn) != 1) return std::nullopt;
  const Bn scalar_owner(scalar_bn);
  ParsedKey parsed;
  parsed.scalar.resize(32);
  // Pads with leading zeros to exactly 32 bytes, so scalar is always 32 bytes long even when its
  // top bytes are zero.
  BN_bn2binpad(scalar_bn, reinterpret_cast<unsigned char*>(parsed.scalar.data()), 32);
  // 65 bytes fits the uncompressed point, one prefix byte plus 32 each for x and y; a longer
  // encoding makes the call fail.
  unsigned char point[65];
  std::size_t point_size = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_size) != 1) {
    return std::nullopt;
  }
  parsed.public_key.assign(reinterpret_cast<char*>(point), point_size);
  parsed.pkcs8 = pkcs8_of(key.get());
  return parsed;
}

GeneratedKey generate_ec_key(const char* curve) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  if (!key) throw std::runtime_error("EVP_PKEY_Q_keygen");
  GeneratedKey generated;
  generated.pkcs8 = pkcs8_of(key.get());
  unsigned char* out = nullptr;
  // For an EC key the traditional encoding is the SEC 1 private key structure.
  const int size = i2d_PrivateKey(key.get(), &out);
  generated.sec1.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(size));
  OPENSSL_free(out);
  return generated;
}

std::string hkdf_sha256(std::string_view secret, std::string_view salt, std::string_view info, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so the fetched handle can be freed at
  // once.
  EVP_KDF_free(kdf);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(length, '\0');
  const int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) throw std::runtime_error("EVP_KDF_derive");
  return out;
}

std::optional<std::string> aes_256_gcm_open(std::string_view key, std::string_view nonce,
                                            std::string_view associated, std::string_view sealed) {
  // The last 16 bytes are the tag, so anything shorter cannot hold one.
  if (sealed.size() < 16) return std::nullopt;
  const std::string_view cipher = sealed.substr(0, sealed.size() - 16);
  std::string tag(sealed.substr(sealed.size() - 16));
  std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>> ctx(EVP_CIPHER_CTX_new());
  int size = 0;
  std::string plain(cipher.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The nonce length is set before the key and nonce go in, so nonces other than GCM's default 12
  // bytes work; the associated data is fed with a null output buffer.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes_of(key), bytes_of(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &size, bytes_of(associated), static_cast<int>(associated.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &size, bytes_of(cipher), static_cast<int>(cipher.size())) != 1) {
    return std::nullopt;
  }
  int total = size;
  // The tag is set only after all the data is in; the final step fails when it does not match, and
  // then nothing decrypted is returned.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + total, &size) != 1) {
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(total + size));
  return plain;
}

std::string unhex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not hexadecimal");
  };
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hexadecimal length");
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // Two characters make one byte, high nibble first: "4a" gives 4*16+10 = 74.
    bytes.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return bytes;
}

}  // namespace kvx::test::openssl

namespace kvx::test::openssl {

std::string unbase64(std::string_view text) {
  // (size/4+1)*3 bytes is enough, since every four characters decode to at most three bytes.
  std::string bytes((text.size() / 4 + 1) * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::invalid_argument("not Base64");
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;
  bytes.resize(size);
  return bytes;
}

}  // namespace kvx::test::openssl
