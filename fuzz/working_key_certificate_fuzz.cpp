// Any text is refused or gives a key that matches its own key id; an object signed as a certificate
// reaches the checks behind the root signature.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_signer.h"
#include "json/reader.h"
#include "signed_envelope/signed_envelope.h"

namespace {

using namespace kvx::signed_envelope;

void check(std::string_view text, const kvx::crypto::Ed25519PublicKey& root) {
  const std::int64_t now = 1'770'000'000LL * 1'000'000'000;
  const auto key = verify_working_key_certificate(text, root, {}, now, kReleaseSigning);
  if (!key) return;
  const auto& bytes = key->public_key.bytes();
  if (key->key_id != key_id_of(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kvx::fuzz::FuzzSigner root(1);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, root.public_key());
  const nlohmann::json cert = kvx::json::parse_untrusted_text(text);
  if (!cert.is_discarded()) check(root.envelope("cert", cert), root.public_key());
  return 0;
}
