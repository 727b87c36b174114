/*
 * Loads the crypto test-vector JSON once, from the path in the KVX_CRYPTO_VECTORS macro, and
 * returns the same parsed document to every caller after that.
 */
#pragma once
#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

namespace kvx::test {

// The published test vectors (tests/fixtures/crypto.json).
inline const nlohmann::json& crypto_vectors() {
  static const nlohmann::json vectors = [] {
    std::ifstream in(KVX_CRYPTO_VECTORS);
    if (!in) throw std::runtime_error(std::string("cannot open ") + KVX_CRYPTO_VECTORS);
    return nlohmann::json::parse(in);
  }();
  return vectors;
}

}  // namespace kvx::test
