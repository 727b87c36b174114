#pragma once
#include <cstddef>
#include <string_view>

#include "crypto/secret_bytes.h"

namespace kvx::crypto {

// HKDF with SHA-256 (extract with the salt, expand with the info text) to `length` bytes.
SecretBytes hkdf_sha256(std::string_view secret, std::string_view salt, std::string_view info, std::size_t length);

}  // namespace kvx::crypto
