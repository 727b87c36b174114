/*
 * Writes and reads the PKCS#8 form of a P-256 private key under strict DER checks. Decoding runs
 * in layers: strict_der scans the raw bytes for forms that Botan accepts but DER forbids,
 * only_object then demands exactly one object, and decode_pkcs8 checks the outer PrivateKeyInfo
 * fields in order before decode_ec_private_key does the same for the inner ECPrivateKey. The
 * scalar is validated by deriving its public key, and that derived key is what an embedded public
 * key is compared against. Every failure, including a Botan decoding exception, ends as nothing.
 */
#include "crypto/p256_pkcs8.h"

#include <botan/ber_dec.h>
#include <botan/der_enc.h>

#include <algorithm>
#include <array>

#include "crypto/p256.h"

namespace kvx::crypto::p256 {
namespace {

// Contents of the identifiers' encodings, compared byte for byte so no other curve passes.
constexpr std::array<std::uint8_t, 7> kEcPublicKeyOid = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr std::array<std::uint8_t, 8> kPrime256v1Oid = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr std::size_t kShortestScalar = 24;

const std::uint8_t* bytes_of(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

template <std::size_t N>
bool is_oid(const Botan::BER_Object& object, const std::array<std::uint8_t, N>& expected) {
  // Tag, length and every content byte must match, so an identifier that shares the expected
  // prefix but runs longer fails on its length.
  return object.is_a(Botan::OBJECT_ID, Botan::UNIVERSAL) && object.length() == N &&
         std::equal(expected.begin(), expected.end(), object.bits());
}

// Accepts only a one-byte INTEGER, so version 0 must be encoded 02 01 00; a longer form such as 02
// 02 00 00 fails.
bool holds_small_integer(const Botan::BER_Object& object, std::uint8_t value) {
  return object.is_a(Botan::INTEGER, Botan::UNIVERSAL) && object.length() == 1 && object.bits()[0] == value;
}

bool is_sequence(const Botan::BER_Object& object) { return object.is_a(Botan::SEQUENCE, Botan::CONSTRUCTED); }

// Matches a constructed, context-specific tag [number], the form of the optional [0] and [1]
// fields.
bool is_field(const Botan::BER_Object& object, int number) {
  return object.is_a(number, Botan::ASN1_Tag(Botan::CONTEXT_SPECIFIC | Botan::CONSTRUCTED));
}

// Botan reads BER; a key is DER. Refused: the end-of-contents tag 00, indefinite lengths, lengths
// not in their shortest form, high tag numbers, and anything left over inside a constructed value.
constexpr int kMaxDerDepth = 8;

// Walks every tag-length-value at this level and recurses into constructed ones (tag bit 0x20), so
// the whole tree is checked before Botan parses it. Long-form lengths may use one or two bytes,
// must not start with 00 and must be at least 0x80: 81 05 and 82 00 90 both fail, while 81 90
// passes. The depth cap of 8 stops deep nesting before it costs stack.
bool strict_der(const std::uint8_t* bytes, std::size_t size, int depth) {
  if (depth > kMaxDerDepth) return false;
  while (size > 0) {
    if (size < 2) return false;
    const std::uint8_t tag = bytes[0];
    if (tag == 0x00 || (tag & 0x1f) == 0x1f) return false;
    std::size_t length = bytes[1];
    std::size_t header = 2;
    if (length & 0x80) {
      const std::size_t count = length & 0x7f;
      if (count == 0 || count > 2 || size < 2 + count || bytes[2] == 0) return false;
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | bytes[2 + i];
      if (length < 0x80) return false;
      header += count;
    }
    // size >= header is already known here (two bytes, plus count bytes for a long form), so size
    // - header cannot wrap.
    if (length > size - header) return false;
    if ((tag & 0x20) && !strict_der(bytes + header, length, depth + 1)) return false;
    bytes += header + length;
    size -= header + length;
  }
  return true;
}

// The single object of a buffer that holds nothing else, in strict DER.
std::optional<Botan::BER_Object> only_object(const std::uint8_t* bytes, std::size_t size) {
  // The strict scan runs first, so Botan only parses bytes that have passed it; more_items then
  // refuses anything after the one object.
  if (!strict_der(bytes, size, 0)) return std::nullopt;
  Botan::BER_Decoder decoder(bytes, size);
  Botan::BER_Object object = decoder.get_next_object();
  if (!object.is_set() || decoder.more_items()) return std::nullopt;
  return object;
}

bool public_key_field_matches(const Botan::BER_Object& field, std::string_view expected) {
  // The [1] field's contents must be one BIT STRING of 66 bytes: a zero unused-bits count followed
  // by the 65-byte point, which must equal the point derived from the scalar.
  const auto bit_string = only_object(field.bits(), field.length());
  if (!bit_string || !bit_string->is_a(Botan::BIT_STRING, Botan::UNIVERSAL)) return false;
  if (bit_string->length() != 1 + kPublicKeySize || bit_string->bits()[0] != 0) return false;
  return std::equal(expected.begin(), expected.end(), bit_string->bits() + 1,
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Fields are read strictly in order: version 1, the key octets, then an optional [0] and an
// optional [1] in that order. A field out of order, such as [1] before [0], is left over and
// refused by the final is_set check.
std::optional<SecretBytes> decode_ec_private_key(const Botan::BER_Object& wrapped) {
  const auto outer = only_object(wrapped.bits(), wrapped.length());
  if (!outer || !is_sequence(*outer)) return std::nullopt;
  Botan::BER_Decoder fields(*outer);
  if (!holds_small_integer(fields.get_next_object(), 1)) return std::nullopt;
  const Botan::BER_Object key = fields.get_next_object();
  if (!key.is_a(Botan::OCTET_STRING, Botan::UNIVERSAL)) return std::nullopt;
  // Key octets of 24 to 32 bytes are accepted; anything shorter or longer gives nothing.
  if (key.length() < kShortestScalar || key.length() > kScalarSize) return std::nullopt;
  SecretBytes scalar(kScalarSize, 0);
  // A short key is copied to the end of a zeroed 32-byte buffer: 31 key bytes land at offsets 1 to
  // 31, and offset 0 stays zero.
  std::copy(key.bits(), key.bits() + key.length(), scalar.begin() + (kScalarSize - key.length()));
  // Deriving the public key also checks that the scalar lies in 1 .. n-1, so an out-of-range
  // scalar gives nothing here.
  const auto public_key = public_key_of(view(scalar));
  if (!public_key) return std::nullopt;

  Botan::BER_Object next = fields.get_next_object();
  if (is_field(next, 0)) {
    const auto curve = only_object(next.bits(), next.length());
    if (!curve || !is_oid(*curve, kPrime256v1Oid)) return std::nullopt;
    next = fields.get_next_object();
  }
  if (is_field(next, 1)) {
    if (!public_key_field_matches(next, *public_key)) return std::nullopt;
    next = fields.get_next_object();
  }
  if (next.is_set()) return std::nullopt;
  return scalar;
}

}  // namespace

// Only the public key's size is checked here. The inner ECPrivateKey gets version 1, the scalar as
// an OCTET STRING and the point as a BIT STRING in an explicit [1], with no [0] field. The outer
// wrapper gets version 0, the algorithm SEQUENCE with both identifiers and the inner DER as an
// OCTET STRING. Both layers are built in Botan secure_vectors and then copied into SecretBytes.
std::optional<SecretBytes> encode_pkcs8(std::string_view scalar, std::string_view public_key) {
  if (!valid_scalar(scalar) || public_key.size() != kPublicKeySize) return std::nullopt;
  const Botan::secure_vector<std::uint8_t> inner =
      Botan::DER_Encoder()
          .start_cons(Botan::SEQUENCE)
          .encode(static_cast<std::size_t>(1))
          .encode(bytes_of(scalar), scalar.size(), Botan::OCTET_STRING)
          .start_explicit(1)
          .encode(bytes_of(public_key), public_key.size(), Botan::BIT_STRING)
          .end_explicit()
          .end_cons()
          .get_contents();
  const Botan::secure_vector<std::uint8_t> outer =
      Botan::DER_Encoder()
          .start_cons(Botan::SEQUENCE)
          .encode(static_cast<std::size_t>(0))
          .start_cons(Botan::SEQUENCE)
          .add_object(Botan::OBJECT_ID, Botan::UNIVERSAL, kEcPublicKeyOid.data(), kEcPublicKeyOid.size())
          .add_object(Botan::OBJECT_ID, Botan::UNIVERSAL, kPrime256v1Oid.data(), kPrime256v1Oid.size())
          .end_cons()
          .encode(inner, Botan::OCTET_STRING)
          .end_cons()
          .get_contents();
  return SecretBytes(outer.begin(), outer.end());
}

// The try covers Botan's decoder, which reports malformed input by throwing. Fields are checked in
// order: version 0, an algorithm SEQUENCE holding exactly the two identifiers, then the OCTET
// STRING with the inner key, which must be the last field.
std::optional<SecretBytes> decode_pkcs8(std::string_view der) {
  try {
    const auto info = only_object(bytes_of(der), der.size());
    if (!info || !is_sequence(*info)) return std::nullopt;
    Botan::BER_Decoder fields(*info);
    if (!holds_small_integer(fields.get_next_object(), 0)) return std::nullopt;
    const Botan::BER_Object algorithm = fields.get_next_object();
    if (!is_sequence(algorithm)) return std::nullopt;
    Botan::BER_Decoder algorithm_fields(algorithm);
    const Botan::BER_Object kind = algorithm_fields.get_next_object();
    const Botan::BER_Object curve = algorithm_fields.get_next_object();
    if (!is_oid(kind, kEcPublicKeyOid) || !is_oid(curve, kPrime256v1Oid) || algorithm_fields.more_items()) {
      return std::nullopt;
    }
    const Botan::BER_Object private_key = fields.get_next_object();
    if (!private_key.is_a(Botan::OCTET_STRING, Botan::UNIVERSAL) || fields.more_items()) return std::nullopt;
    return decode_ec_private_key(private_key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kvx::crypto::p256
