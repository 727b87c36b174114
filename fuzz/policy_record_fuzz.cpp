// Any envelope text is refused or verified without a crash; any JSON signed as a policy body
// reaches the body and policy checks, and an accepted one keeps every range.
#include <botan/ed25519.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/base64.h"
#include "json/reader.h"
#include "policy/policy.h"
#include "signed_envelope/signed_envelope.h"

namespace {

struct Root {
  std::uint8_t public_key[32];
  std::uint8_t secret[64];
  Root() {
    const std::uint8_t seed[32] = {2};
    Botan::ed25519_gen_keypair(public_key, secret, seed);
  }
};

void check(std::string_view text, const kvx::crypto::Ed25519PublicKey& root) {
  using namespace kvx::policy;
  const auto verified = verify_policy_envelope(text, root, "org", 3);
  if (!verified) return;
  const Policy& policy = verified->policy;
  const auto cpu = policy.limits.agent_cpu_percent;
  const auto upload = policy.limits.upload_kib_per_day;
  if (verified->version <= 3 || policy.max_action_level > 2 || policy.maintenance_windows.size() > 14 ||
      (cpu && (*cpu < 1 || *cpu > 10)) || (upload && (*upload < 16 || *upload > 4096))) {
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

  const nlohmann::json body = kvx::json::parse_untrusted_text(text);
  if (body.is_discarded()) return 0;
  (void)kvx::policy::parse_policy(body);
  const std::string canonical = kvx::signed_envelope::canonical_json_bytes(body);
  std::uint8_t signature[64];
  Botan::ed25519_sign(signature, reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size(),
                      root_pair.secret, nullptr, 0);
  nlohmann::json envelope = {{"body", body}};
  envelope["signature"] = kvx::crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(signature), 64));
  check(envelope.dump(), root);
  return 0;
}
