/*
 * Derives key bytes with Botan's HKDF over SHA-256; the KDF object is built on the first call and
 * reused after that.
 */
#include "crypto/hkdf.h"

#include <botan/kdf.h>

namespace kvx::crypto {
namespace {

const std::uint8_t* bytes_of(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

}  // namespace

SecretBytes hkdf_sha256(std::string_view secret, std::string_view salt, std::string_view info, std::size_t length) {
  // Botan's kdf call takes the info text as its label argument.
  static const auto kdf = Botan::KDF::create_or_throw("HKDF(SHA-256)");
  SecretBytes out(length);
  kdf->kdf(out.data(), out.size(), bytes_of(secret), secret.size(), bytes_of(salt), salt.size(), bytes_of(info),
           info.size());
  return out;
}

}  // namespace kvx::crypto
