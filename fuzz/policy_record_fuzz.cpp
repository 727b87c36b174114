// Any envelope text is refused or verified without a crash; any JSON signed as a policy body
// reaches the body and policy checks, and an accepted one keeps every range.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_signer.h"
#include "json/reader.h"
#include "policy/policy.h"

namespace {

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
  static const kvx::fuzz::FuzzSigner root(2);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, root.public_key());
  const nlohmann::json body = kvx::json::parse_untrusted_text(text);
  if (body.is_discarded()) return 0;
  (void)kvx::policy::parse_policy(body);
  check(root.envelope("body", body), root.public_key());
  return 0;
}
