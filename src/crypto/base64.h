#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kvx::crypto {

// Standard Base64 (A-Z, a-z, 0-9, "+", "/", "=" padding) without line breaks.
std::string base64_encode(std::string_view bytes);

// The bytes of standard Base64 text, white space refused; nothing when the text is not Base64.
// Non-canonical forms (extra padding, trailing bits) may still decode: compare the re-encoding.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kvx::crypto
