#pragma once
// The PKCS#8 form of a P-256 private key: a PrivateKeyInfo of version 0 (id-ecPublicKey with the
// named curve prime256v1) holding a SEC 1 ECPrivateKey of version 1 with the 32-byte scalar and,
// in its [1] field, the public key; the inner key carries no curve parameters.
#include <optional>
#include <string_view>

#include "crypto/secret_bytes.h"

namespace kvx::crypto::p256 {

// Nothing when the scalar is not valid or the public key is not a 65-byte point.
std::optional<SecretBytes> encode_pkcs8(std::string_view scalar, std::string_view public_key);

// The 32-byte scalar of such a document. Accepts a scalar of 24 to 31 bytes as left-padded, and
// optional inner curve parameters naming prime256v1; an inner public key must belong to the scalar.
// Anything else, including bytes after the document, is nothing.
std::optional<SecretBytes> decode_pkcs8(std::string_view der);

}  // namespace kvx::crypto::p256
