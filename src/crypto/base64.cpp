/*
 * Wraps Botan's Base64 codec. Decoding passes false so that white space is not skipped, and any
 * thrown error becomes nothing.
 */
#include "crypto/base64.h"

#include <botan/base64.h>

namespace kvx::crypto {

std::string base64_encode(std::string_view bytes) {
  return Botan::base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::optional<std::string> base64_decode(std::string_view text) {
  try {
    const auto bytes = Botan::base64_decode(text.data(), text.size(), false);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kvx::crypto
