#include "crypto/base64.h"

#include <botan/base64.h>

namespace kvx::crypto {

std::string base64_encode(std::string_view bytes) {
  return Botan::base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace kvx::crypto
