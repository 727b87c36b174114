#pragma once
// AES-256-GCM with associated data; the sealed form is the ciphertext followed by the tag.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/secret_bytes.h"

namespace kvx::crypto {

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// Key of 32 bytes and nonce of 12 bytes, else nothing.
std::optional<std::string> aes_256_gcm_seal(std::string_view key, std::string_view nonce,
                                            std::string_view associated, std::string_view plain);
// Nothing when the key or nonce has the wrong size or the tag does not match.
std::optional<SecretBytes> aes_256_gcm_open(std::string_view key, std::string_view nonce,
                                            std::string_view associated, std::string_view sealed);

}  // namespace kvx::crypto
