/*
 * Builds the device's certificate request in DER with Botan's encoder and wraps it as PEM.
 * build_device_csr encodes the subject name and places it with the device key's public key in the
 * request info. It signs the exact DER bytes of that info through the device key and converts the
 * signature to DER. Finally it wraps the info, the algorithm and the signature in the outer
 * sequence. Each builder catches encoder exceptions and returns a short error text instead.
 */
#include "device_csr/device_csr.h"

#include <botan/asn1_obj.h>
#include <botan/asn1_oid.h>
#include <botan/der_enc.h>

#include "crypto/base64.h"
#include "crypto/p256.h"

namespace kvx::device_csr {
namespace {

constexpr std::string_view kCommonNameOid = "2.5.4.3";
constexpr std::string_view kEcPublicKeyOid = "1.2.840.10045.2.1";
constexpr std::string_view kPrime256v1Oid = "1.2.840.10045.3.1.7";
constexpr std::string_view kExtensionRequestOid = "1.2.840.113549.1.9.14";
constexpr std::string_view kEcdsaWithSha256Oid = "1.2.840.10045.4.3.2";
constexpr std::size_t kPemColumns = 64;

// Reinterprets the text as bytes without copying, so the text must stay alive while the encoder
// reads it.
const std::uint8_t* bytes_of(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Botan::OID oid(std::string_view text) { return Botan::OID(std::string(text)); }

// Name ::= SEQUENCE OF SET OF AttributeTypeAndValue, here one CN as a UTF8String.
Result<std::vector<std::uint8_t>> subject_name() {
  try {
    std::vector<std::uint8_t> der;
    const std::string cn(kSubjectCommonName);
    Botan::DER_Encoder(der)
        .start_cons(Botan::SEQUENCE)
        .start_cons(Botan::SET)
        .start_cons(Botan::SEQUENCE)
        .encode(oid(kCommonNameOid))
        .add_object(Botan::UTF8_STRING, Botan::UNIVERSAL, bytes_of(cn), cn.size())
        .end_cons()
        .end_cons()
        .end_cons();
    return der;
  } catch (const std::exception&) {
    return fail("subject");
  }
}

// The public key goes in as a BIT STRING after an algorithm sequence naming id-ecPublicKey with
// the P-256 curve as its parameter.
Result<std::vector<std::uint8_t>> request_info(const std::vector<std::uint8_t>& subject, std::string_view public_key) {
  try {
    std::vector<std::uint8_t> der;
    // Version 0 comes first. The subject DER is inserted raw because it is already a complete Name
    // and must not be wrapped again.
    Botan::DER_Encoder(der)
        .start_cons(Botan::SEQUENCE)
        .encode(static_cast<std::size_t>(0))
        .raw_bytes(subject)
        .start_cons(Botan::SEQUENCE)
        .start_cons(Botan::SEQUENCE)
        .encode(oid(kEcPublicKeyOid))
        .encode(oid(kPrime256v1Oid))
        .end_cons()
        .encode(bytes_of(public_key), public_key.size(), Botan::BIT_STRING)
        .end_cons()
        // attributes [0] IMPLICIT SET OF Attribute: one extensionRequest holding no extensions.
        .start_cons(static_cast<Botan::ASN1_Tag>(0), Botan::CONTEXT_SPECIFIC)
        .start_cons(Botan::SEQUENCE)
        .encode(oid(kExtensionRequestOid))
        .start_cons(Botan::SET)
        .start_cons(Botan::SEQUENCE)
        .end_cons()
        .end_cons()
        .end_cons()
        .end_cons()
        .end_cons();
    return der;
  } catch (const std::exception&) {
    return fail("csr builder");
  }
}

// The signature-algorithm sequence holds only the OID, with no parameters, as ecdsa-with-SHA256
// takes none.
Result<std::string> signed_request(const std::vector<std::uint8_t>& info, std::string_view der_signature) {
  try {
    std::vector<std::uint8_t> der;
    Botan::DER_Encoder(der)
        .start_cons(Botan::SEQUENCE)
        .raw_bytes(info)
        .start_cons(Botan::SEQUENCE)
        .encode(oid(kEcdsaWithSha256Oid))
        .end_cons()
        .encode(bytes_of(der_signature), der_signature.size(), Botan::BIT_STRING)
        .end_cons();
    return pem_encode(text_of(der), "CERTIFICATE REQUEST");
  } catch (const std::exception&) {
    return fail("csr encoding failed");
  }
}

}  // namespace

std::string pem_encode(std::string_view der, std::string_view label) {
  const std::string body = crypto::base64_encode(der);
  std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
  // 100 Base64 characters give one 64-character line and one 36-character line. An empty body
  // gives no lines between the markers.
  for (std::size_t at = 0; at < body.size(); at += kPemColumns) pem.append(body.substr(at, kPemColumns)).append("\n");
  pem.append("-----END ").append(label).append("-----\n");
  return pem;
}

Result<std::string> build_device_csr(device_key::DeviceKey& key) {
  auto subject = subject_name();
  if (!subject) return fail(subject.error());
  auto info = request_info(*subject, key.public_key());
  if (!info) return fail(info.error());
  // The signature covers the DER of the request info, the same bytes later placed raw in the outer
  // sequence, so the two must not diverge.
  auto signature = device_key::sign_with_device_key(key, text_of(*info));
  // The signing error itself is replaced by a fixed text.
  if (!signature) return fail("csr signing failed");
  auto der_signature = crypto::p256::signature_der(*signature);
  if (!der_signature) return fail("csr encoding failed");
  return signed_request(*info, *der_signature);
}

}  // namespace kvx::device_csr
