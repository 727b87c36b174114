// Any text is refused or gives a key that matches its own key id; an object signed as a certificate
// reaches the checks behind the root signature.
#include <botan/ed25519.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/base64.h"
#include "json/reader.h"
#include "signed_envelope/signed_envelope.h"

namespace {

using namespace kvx::signed_envelope;

struct Root {
  std::uint8_t public_key[32];
  std::uint8_t secret[64];
  Root() {
    const std::uint8_t seed[32] = {1};
    Botan::ed25519_gen_keypair(public_key, secret, seed);
  }
};

void check(std::string_view text, const kvx::crypto::Ed25519PublicKey& root) {
  const std::int64_t now = 1'770'000'000LL * 1'000'000'000;
  const auto key = verify_working_key_certificate(text, root, {}, now, kReleaseSigning);
  if (key && key->key_id != key_id_of(std::string_view(reinterpret_cast<const char*>(key->public_key.bytes().data()),
                                                      key->public_key.bytes().size()))) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Root root_pair;
  static const auto root = *kvx::crypto::Ed25519PublicKey::from_bytes(
      std::string_view(reinterpret_cast<const char*>(root_pair.public_key), 32));
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, root);

  const nlohmann::json cert = kvx::json::parse_untrusted_text(text);
  if (cert.is_discarded()) return 0;
  const std::string canonical = canonical_json_bytes(cert);
  std::uint8_t signature[64];
  Botan::ed25519_sign(signature, reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size(),
                      root_pair.secret, nullptr, 0);
  nlohmann::json envelope = {{"cert", cert}};
  envelope["signature"] = kvx::crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(signature), 64));
  check(envelope.dump(), root);
  return 0;
}
