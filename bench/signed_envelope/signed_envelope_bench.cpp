// Verifying what the server signs. Run with --benchmark_repetitions to read medians.
#include <benchmark/benchmark.h>

#include "json/reader.h"
#include "policy/policy.h"
#include "signed_envelope/signed_envelope.h"
#include "support/test_signing.h"

namespace kvx {
namespace {

using nlohmann::json;

// Parsed once at start-up; every iteration of the policy benchmark verifies an envelope built from
// this one document.
const json kPolicy = json::parse(R"({"features": {"shield": true, "collective_learning": false, "flow": true},
  "max_action_level": 1, "updates": {"channel": "stable", "automatic": true},
  "maintenance_windows": [{"day": "mon", "start": "02:00", "minutes": 120},
                          {"day": "thu", "start": "22:30", "minutes": 60}],
  "limits": {"agent_cpu_percent": 5, "upload_kib_per_day": 1024}, "experimental": false,
  "legal_basis": {"basis": "legitimate_interest", "dpia_ref": "DPIA-2026/07"}})");

// The service's whole step: the root key from its hex setting, then the envelope.
void BM_VerifyPolicyEnvelope(benchmark::State& state) {
  const std::string root_hex = test::test_policy_root().public_key_hex();
  // Built once outside the loop, so the timed work is the hex decoding of the root and the
  // verification, not the signing.
  const std::string envelope = test::signed_policy_envelope("org-000000001", "default", 42, kPolicy);
  for (auto _ : state) {
    const auto root = signed_envelope::root_key_from_hex(root_hex);
    auto verified = policy::verify_policy_envelope(envelope, *root, "org-000000001", 41);
    // Stops the benchmark at the first refusal, so arguments the verifier rejects show up as a
    // skipped run rather than a misleadingly fast one.
    if (!verified) return state.SkipWithError("refused");
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(BM_VerifyPolicyEnvelope)->Unit(benchmark::kMicrosecond);

// A working-key certificate and the payload its key signs, as a release answer carries them.
void BM_VerifyCertificateAndPayload(benchmark::State& state) {
  const std::string root_hex = test::test_release_root().public_key_hex();
  const auto working = test::TestSigningKey::from_label("release working key");
  // The certificate is valid from January to March, with the same signing purpose as the check
  // below; the time given to the check lies between these two instants.
  const std::string certificate = test::signed_certificate_text(test::working_key_cert(
      working, signed_envelope::kReleaseSigning, "2026-01-01T00:00:00Z", "2026-03-01T00:00:00Z"));
  // The digest and size are only signed and verified here; no file is compared against them.
  const json release = {{"version", "0.5.4"}, {"channel", "stable"},
                        {"sha256", std::string(64, 'a')}, {"size", 12'345'678}};
  const std::string envelope = test::signed_envelope_text("release", release, working);
  // Converted once before the loop; the dereference relies on the text parsing.
  const std::int64_t now = *signed_envelope::parse_rfc3339("2026-02-01T00:00:00Z");
  for (auto _ : state) {
    const auto root = signed_envelope::root_key_from_hex(root_hex);
    const auto key = signed_envelope::verify_working_key_certificate(certificate, *root, {}, now,
                                                                     signed_envelope::kReleaseSigning);
    if (!key) return state.SkipWithError("certificate refused");
    // Parsing the envelope text is inside the loop, so its cost counts along with the certificate
    // and signature checks.
    const json parsed = kvx::json::parse_untrusted_text(envelope);
    const auto bytes = signed_envelope::decode_base64_strict(parsed["signature"].get<std::string>());
    const auto signature = signed_envelope::signature_from_bytes(*bytes);
    // The signature is checked over the canonical bytes of the "release" object, not over the
    // envelope text as received.
    const std::string message = signed_envelope::canonical_json_bytes(parsed["release"]);
    // A span of exactly one key, the one taken from the certificate, so the any-key check makes a
    // single attempt.
    const bool ok = signed_envelope::verify_with_any_key(std::span(&*key, 1), message, *signature);
    if (!ok) return state.SkipWithError("payload refused");
  }
}
BENCHMARK(BM_VerifyCertificateAndPayload)->Unit(benchmark::kMicrosecond);

// The two parts that cost most: decoding a key's point and one signature check.
void BM_PublicKeyFromBytes(benchmark::State& state) {
  const std::string bytes = test::test_policy_root().public_key_bytes();
  // Measures only turning the raw public-key bytes into a key object, with no signature work.
  for (auto _ : state) benchmark::DoNotOptimize(crypto::Ed25519PublicKey::from_bytes(bytes));
}
BENCHMARK(BM_PublicKeyFromBytes)->Unit(benchmark::kMicrosecond);

void BM_Ed25519Verify(benchmark::State& state) {
  const auto key = test::test_policy_root().public_key();
  // Signed once outside the loop; each iteration only verifies this fixed signature over the same
  // short message.
  const auto signature = test::test_policy_root().signature("message");
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ed25519_verify(key, "message", signature));
}
BENCHMARK(BM_Ed25519Verify)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kvx

BENCHMARK_MAIN();
