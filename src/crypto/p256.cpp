/*
 * Implements P-256 ECDSA on Botan: range and encoding checks on raw scalars, points and
 * signatures, public-key derivation, verification and a signing key. Every function takes and
 * returns the fixed raw forms and converts to Botan's BigInt and point types inside. Signatures
 * pass through Botan in the IEEE 1363 r || s form, so DER appears only in signature_der. All curve
 * work shares one group, built on first use.
 */
#include "crypto/p256.h"

#include <botan/der_enc.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/pubkey.h>
#include <botan/system_rng.h>

namespace kvx::crypto::p256 {
namespace {

const std::uint8_t* bytes_of(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// A function-local static: built once, on the first call, and C++ makes that initialisation
// thread-safe.
const Botan::EC_Group& group() {
  static const Botan::EC_Group curve("secp256r1");
  return curve;
}

// Reads 32 big-endian bytes and requires 1 <= value < n, the group order; zero and n itself both
// fail.
bool in_range(const std::uint8_t* bytes) {
  const Botan::BigInt value = Botan::BigInt::decode(bytes, kScalarSize);
  return value >= 1 && value < group().get_order();
}

// Botan wants randomness for blinding only; it never shapes a result here.
Botan::RandomNumberGenerator& blinding_rng() { return Botan::system_rng(); }

std::optional<Botan::PointGFp> decode_point(std::string_view point) {
  // The size and the 0x04 prefix are checked first, so a 33-byte compressed point never reaches
  // Botan; a decoding failure that Botan reports by throwing becomes nothing.
  if (point.size() != kPublicKeySize || static_cast<std::uint8_t>(point[0]) != 0x04) return std::nullopt;
  try {
    return group().OS2ECP(bytes_of(point), point.size());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string encode_point(const Botan::PointGFp& point) {
  const auto bytes = point.encode(Botan::PointGFp::UNCOMPRESSED);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

bool valid_scalar(std::string_view scalar) { return scalar.size() == kScalarSize && in_range(bytes_of(scalar)); }

bool valid_public_key(std::string_view point) { return decode_point(point).has_value(); }

bool valid_signature_values(std::string_view signature) {
  return signature.size() == kSignatureSize && in_range(bytes_of(signature)) &&
         in_range(bytes_of(signature) + kScalarSize);
}

// Only the length is checked. Each half is read as an unsigned number and written as a DER
// INTEGER, which gains a leading zero byte when its top bit is set, so a half takes up to 35 bytes
// and the whole SEQUENCE up to 72.
std::optional<std::string> signature_der(std::string_view signature) {
  if (signature.size() != kSignatureSize) return std::nullopt;
  std::vector<std::uint8_t> der;
  Botan::DER_Encoder(der)
      .start_cons(Botan::SEQUENCE)
      .encode(Botan::BigInt::decode(bytes_of(signature), kScalarSize))
      .encode(Botan::BigInt::decode(bytes_of(signature) + kScalarSize, kScalarSize))
      .end_cons();
  return std::string(reinterpret_cast<const char*>(der.data()), der.size());
}

std::optional<std::string> public_key_of(std::string_view scalar) {
  if (!valid_scalar(scalar)) return std::nullopt;
  Botan::BigInt x = Botan::BigInt::decode(bytes_of(scalar), scalar.size());
  std::vector<Botan::BigInt> workspace;
  // The base-point multiply is blinded with fresh randomness; the point it returns does not depend
  // on that randomness.
  return encode_point(group().blinded_base_point_multiply(x, blinding_rng(), workspace));
}

bool verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  // A wrong length is refused before any key decoding. Any Botan exception while verifying counts
  // as a failed check.
  if (signature.size() != kSignatureSize) return false;
  const auto point = decode_point(public_key);
  if (!point) return false;
  try {
    const Botan::ECDSA_PublicKey key(group(), *point);
    // EMSA1(SHA-256) makes Botan hash the message itself, and IEEE_1363 selects the raw r || s
    // signature form.
    Botan::PK_Verifier verifier(key, "EMSA1(SHA-256)", Botan::IEEE_1363);
    return verifier.verify_message(bytes_of(message), message.size(), bytes_of(signature), signature.size());
  } catch (const std::exception&) {
    return false;
  }
}

// State sits behind a unique_ptr, so moving a SigningKey leaves key at the same address, and
// signer refers to that address. Members are built in declaration order, so key exists before
// signer is made from it; reordering the fields would break this.
struct SigningKey::State {
  State(Botan::ECDSA_PrivateKey private_key, std::string point)
      : key(std::move(private_key)),
        public_key(std::move(point)),
        // Botan derives the RFC 6979 nonce only when it hashes the message itself.
        signer(key, blinding_rng(), "EMSA1(SHA-256)", Botan::IEEE_1363) {}
  Botan::ECDSA_PrivateKey key;
  std::string public_key;
  Botan::PK_Signer signer;  // refers to `key`; made once, it is the bulk of a signature's cost
};

SigningKey::SigningKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

std::optional<SigningKey> SigningKey::from_scalar(std::string_view scalar) {
  if (!valid_scalar(scalar)) return std::nullopt;
  // The scalar is checked first, so a zero or too-large value gives nothing before Botan builds a
  // key.
  Botan::ECDSA_PrivateKey key(blinding_rng(), group(), Botan::BigInt::decode(bytes_of(scalar), scalar.size()));
  std::string point = encode_point(key.public_point());
  return SigningKey(std::make_unique<State>(std::move(key), std::move(point)));
}

const std::string& SigningKey::public_key() const { return state_->public_key; }

// A Botan exception becomes a fixed message that carries nothing from the exception. The output is
// then checked for 64 bytes with r and s in range before it is returned.
Result<std::string> SigningKey::sign(std::string_view message) {
  std::vector<std::uint8_t> signature;
  try {
    signature = state_->signer.sign_message(bytes_of(message), message.size(), blinding_rng());
  } catch (const std::exception&) {
    return fail("ECDSA signing failed");
  }
  std::string result(reinterpret_cast<const char*>(signature.data()), signature.size());
  if (!valid_signature_values(result)) return fail("ECDSA signature out of range");
  return result;
}

}  // namespace kvx::crypto::p256
