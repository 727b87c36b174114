/*
 * Seals and opens AES-256-GCM through Botan's AEAD interface. Both calls check the key and nonce
 * sizes before keying, so they return nothing rather than throw on those. A sealed text is the
 * ciphertext followed by its tag, and opening gives the plaintext as SecretBytes.
 */
#include "crypto/aes_gcm.h"

#include <botan/aead.h>
#include <botan/exceptn.h>

namespace kvx::crypto {
namespace {

const std::uint8_t* bytes_of(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

std::unique_ptr<Botan::AEAD_Mode> keyed_gcm(Botan::Cipher_Dir direction, std::string_view key,
                                            std::string_view nonce, std::string_view associated) {
  auto mode = Botan::AEAD_Mode::create_or_throw("AES-256/GCM", direction);
  mode->set_key(bytes_of(key), key.size());
  mode->set_associated_data(bytes_of(associated), associated.size());
  mode->start(bytes_of(nonce), nonce.size());
  return mode;
}

}  // namespace

std::optional<std::string> aes_256_gcm_seal(std::string_view key, std::string_view nonce,
                                            std::string_view associated, std::string_view plain) {
  if (key.size() != kAesKeySize || nonce.size() != kGcmNonceSize) return std::nullopt;
  auto mode = keyed_gcm(Botan::ENCRYPTION, key, nonce, associated);
  Botan::secure_vector<std::uint8_t> buffer(bytes_of(plain), bytes_of(plain) + plain.size());
  // finish encrypts in place and appends the 16-byte tag, so sealing n plain bytes gives n + 16
  // bytes.
  mode->finish(buffer);
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

std::optional<SecretBytes> aes_256_gcm_open(std::string_view key, std::string_view nonce,
                                            std::string_view associated, std::string_view sealed) {
  // A sealed text shorter than the tag cannot hold one, so it is refused before keying.
  if (key.size() != kAesKeySize || nonce.size() != kGcmNonceSize || sealed.size() < kGcmTagSize) {
    return std::nullopt;
  }
  auto mode = keyed_gcm(Botan::DECRYPTION, key, nonce, associated);
  Botan::secure_vector<std::uint8_t> buffer(bytes_of(sealed), bytes_of(sealed) + sealed.size());
  try {
    // finish checks and strips the tag; only a tag mismatch is turned into nothing, and other
    // Botan exceptions still propagate.
    mode->finish(buffer);
  } catch (const Botan::Invalid_Authentication_Tag&) {
    return std::nullopt;
  }
  return SecretBytes(buffer.begin(), buffer.end());
}

}  // namespace kvx::crypto
