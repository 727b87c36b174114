// One signed POST to the local fake backend, split into the agent's signing, the TLS set-up
// (connect and handshake) and the rest of the exchange; median and p99 of each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "crypto/p256.h"
#include "device_key/signer.h"
#include "platform/linux/system.h"
#include "server_link/signed_request.h"
#include "support/fake_backend.h"

namespace {

using namespace kvx;
using Clock = std::chrono::steady_clock;

// Derives the key from a fixed 32-byte scalar, so every run and every iteration signs with the
// same software key, with no hardware involved.
device_key::DeviceKey software_key() {
  const std::string scalar(32, '\x11');
  return device_key::DeviceKey(device_key::SoftwareDeviceKey{crypto::secret_of(scalar),
                                                             *crypto::p256::SigningKey::from_scalar(scalar)});
}

// Sorts a copy and takes the element at index floor(fraction × (n − 1)), with no interpolation:
// for 2,000 samples, 0.99 × 1,999 = 1,979.01 picks index 1,979, and 0.5 picks index 999.
double percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

void report(benchmark::State& state, const char* name, const std::vector<double>& samples) {
  // Produces counters such as "signing_median_us" and "signing_p99_us"; the values are in
  // microseconds only because every caller records its samples that way.
  state.counters[std::string(name) + "_median_us"] = percentile(samples, 0.5);
  state.counters[std::string(name) + "_p99_us"] = percentile(samples, 0.99);
}

void BM_SignRequest(benchmark::State& state) {
  device_key::DeviceKeySigner signer{software_key()};
  // Only sign_request is called in this benchmark and nothing is sent, so the loopback URL is
  // never contacted and the samples hold the signing cost alone.
  server_link::ServerLink link{"https://127.0.0.1:1", signer, std::string(600, 'c'), platform::os::real_clock()};
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    // Method, path, body and last argument are the same in every iteration, so each sample signs
    // identical input; DoNotOptimize keeps the result from being discarded.
    benchmark::DoNotOptimize(server_link::sign_request(link, "POST", "/v1/devices/policy", "{}", 1'797'000'000));
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, "signing", samples);
}
BENCHMARK(BM_SignRequest)->Iterations(2000);

void BM_SignedPost(benchmark::State& state) {
  test::FakeBackend backend;
  backend.script_json("/v1/devices/policy", R"({"ok":true})");
  device_key::DeviceKeySigner signer{software_key()};
  server_link::ServerLink link{backend.base_url(), signer, std::string(600, 'c'), platform::os::real_clock()};
  std::vector<double> signing, tls, rest;
  for (auto _ : state) {
    const auto start = Clock::now();
    // The headers are used through -> below, so this benchmark relies on signing succeeding.
    auto headers = server_link::sign_request(link, "POST", "/v1/devices/policy", "{}", 1'797'000'000);
    const auto signed_at = Clock::now();
    // The body sent is the same "{}" that was signed above, and the three headers carry the
    // signing result.
    server_link::HttpRequest request{.method = "POST",
                                     .url = server_link::join_url(link.base_url, "/v1/devices/policy"),
                                     .headers = {{"Content-Type", "application/json"},
                                                 {"X-KVX-Device-Certificate", headers->certificate},
                                                 {"X-KVX-Timestamp", headers->timestamp},
                                                 {"X-KVX-Signature", headers->signature}},
                                     .body = "{}",
                                     .timeout = server_link::kRequestTimeout};
    auto answer = server_link::send_https(request);
    const auto done = Clock::now();
    // The first failed exchange ends the benchmark without reporting, so no partial sample sets
    // reach the counters.
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      return;
    }
    const double exchange = std::chrono::duration<double, std::micro>(done - signed_at).count();
    signing.push_back(std::chrono::duration<double, std::micro>(signed_at - start).count());
    tls.push_back(static_cast<double>(answer->tls_setup.count()));
    // The transfer time is the whole exchange after signing minus the TLS set-up; this subtraction
    // is only meaningful if tls_setup counts in microseconds, like exchange.
    rest.push_back(exchange - static_cast<double>(answer->tls_setup.count()));
  }
  report(state, "signing", signing);
  report(state, "tls_setup", tls);
  report(state, "transfer", rest);
}
// The millisecond unit applies to the library's own timing; the custom counters stay in
// microseconds.
BENCHMARK(BM_SignedPost)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
