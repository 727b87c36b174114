/*
 * Helpers that build DER elements byte by byte, so the tests can write valid, nonstandard and
 * malformed encodings on purpose. Each helper wraps its content with tlv, and pkcs8 nests them
 * into a PrivateKeyInfo.
 */
#pragma once
// Hand-built DER for documents no library would write.
#include <string>
#include <string_view>

namespace kvx::test::der {

// Uses the shortest definite length form: one byte below 128, 0x81 plus one byte below 256,
// otherwise 0x82 plus two bytes. Content must be under 65,536 bytes, and 200 bytes gives 0x81
// 0xc8.
inline std::string tlv(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else if (n < 0x100) {
    out += "\x81";
    out.push_back(static_cast<char>(n));
  } else {
    out += "\x82";
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  }
  out.append(content);
  return out;
}

inline std::string sequence(std::string_view content) { return tlv(0x30, content); }
// Encodes a one-byte INTEGER; the tests pass only 0 and 1.
inline std::string integer(unsigned char value) { return tlv(0x02, std::string(1, static_cast<char>(value))); }
inline std::string octets(std::string_view content) { return tlv(0x04, content); }
// Prepends a zero unused-bits count, so the content becomes a whole-byte BIT STRING.
inline std::string bits(std::string_view content) { return tlv(0x03, std::string(1, '\0') + std::string(content)); }
// Context-specific constructed tag [number]; number must stay below 31 to fit in one tag byte.
inline std::string field(unsigned char number, std::string_view content) { return tlv(0xa0 | number, content); }

using namespace std::string_view_literals;
// OBJECT IDENTIFIER elements (tag 0x06), built once and joined into algorithm identifiers by pkcs8
// and by the tests.
inline const std::string kEcPublicKey = tlv(0x06, "\x2a\x86\x48\xce\x3d\x02\x01"sv);
inline const std::string kPrime256v1 = tlv(0x06, "\x2a\x86\x48\xce\x3d\x03\x01\x07"sv);
inline const std::string kSecp384r1 = tlv(0x06, "\x2b\x81\x04\x00\x22"sv);

// PrivateKeyInfo around an ECPrivateKey.
inline std::string pkcs8(std::string_view ec_private_key, std::string_view curve = kPrime256v1) {
  // Version 0, then an algorithm SEQUENCE of the key type and the curve, then the ECPrivateKey
  // inside an OCTET STRING; passing another curve builds a mismatched document.
  return sequence(integer(0) + sequence(kEcPublicKey + std::string(curve)) + octets(ec_private_key));
}

}  // namespace kvx::test::der
