#pragma once
// The agent's one door to its crypto library: hashing.
#include <array>
#include <cstdint>
#include <string_view>

namespace kvx::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view bytes);

}  // namespace kvx::crypto
