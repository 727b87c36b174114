/*
 * SHA-256 through Botan: the one-shot sha256 runs a Sha256 object, which owns a Botan hash made at
 * construction and fed by update until finish writes the 32-byte digest.
 */
#include "crypto/hash.h"

#include <botan/hash.h>

#include <cstring>

#include "common/text.h"

namespace kvx::crypto {

Digest sha256(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

std::string sha256_hex(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return hex_lower({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

Sha256::Sha256() : hash_(Botan::HashFunction::create_or_throw("SHA-256")) {}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  hash_->update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

Digest Sha256::finish() {
  Digest digest{};
  hash_->final(digest.data());
  return digest;
}

}  // namespace kvx::crypto
