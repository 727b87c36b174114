#pragma once
// The agent's one door to its crypto library: hashing.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Botan {
class HashFunction;
}

namespace kvx::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view bytes);
// The digest as 64 lowercase hex characters.
std::string sha256_hex(std::string_view bytes);

// SHA-256 over bytes that arrive in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  Digest finish();

 private:
  std::unique_ptr<Botan::HashFunction> hash_;
};

}  // namespace kvx::crypto
