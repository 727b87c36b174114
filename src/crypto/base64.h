#pragma once
#include <string>
#include <string_view>

namespace kvx::crypto {

// Standard Base64 (A-Z, a-z, 0-9, "+", "/", "=" padding) without line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace kvx::crypto
