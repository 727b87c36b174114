#include "crypto/hash.h"

#include <botan/hash.h>

#include <cstring>

namespace kvx::crypto {

Digest sha256(std::string_view bytes) {
  auto hash = Botan::HashFunction::create_or_throw("SHA-256");
  hash->update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  Digest digest{};
  hash->final(digest.data());
  return digest;
}

}  // namespace kvx::crypto
