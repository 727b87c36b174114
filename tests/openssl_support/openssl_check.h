#pragma once
// Independent checks with OpenSSL: every result our crypto wrapper gives is compared with what
// another implementation computes or accepts.
#include <optional>
#include <string>
#include <string_view>

namespace kvx::test::openssl {

// ECDSA P-256 with SHA-256 over the message; the key is the 65-byte point, the signature r || s.
bool verify_p256(std::string_view public_key, std::string_view message, std::string_view signature);
// The same with the signature in its DER form.
bool verify_p256_der(std::string_view public_key, std::string_view message, std::string_view der);
// Bytes of a standard Base64 text.
std::string unbase64(std::string_view text);

struct ParsedKey {
  std::string scalar;      // 32 bytes
  std::string public_key;  // 65 bytes
  std::string pkcs8;       // OpenSSL's own PKCS#8 encoding of the key
};
// Parses a DER private key as OpenSSL does.
std::optional<ParsedKey> parse_p256_private_key(std::string_view der);

// A fresh key of the named curve, in OpenSSL's PKCS#8 and SEC 1 (with curve parameters) forms.
struct GeneratedKey {
  std::string pkcs8;
  std::string sec1;
};
GeneratedKey generate_ec_key(const char* curve);

std::string hkdf_sha256(std::string_view secret, std::string_view salt, std::string_view info, std::size_t length);
std::optional<std::string> aes_256_gcm_open(std::string_view key, std::string_view nonce,
                                            std::string_view associated, std::string_view sealed);
// Bytes of a hexadecimal text (either case).
std::string unhex(std::string_view hex);

}  // namespace kvx::test::openssl
