// Signing, protection and TPM key costs. Run with --benchmark_repetitions to read medians.
#include <benchmark/benchmark.h>

#include "device_key/device_key.h"
#include "key_protection/key_protection.h"
#include "platform/linux/machine_protect/machine_protector.h"
#include "platform/linux/random.h"
#include "platform/linux/tpm/tpm_key_provider.h"
#include "platform_key/platform_key.h"
#include "support/temp_dir.h"
#include "swtpm_support/swtpm.h"

namespace kvx {
namespace {

// Both inputs are 200 bytes, the size named in the Protect200 and Unprotect200 benchmarks.
const std::string kRequest(200, 'r');
const std::string kSecret(200, 's');

// Members are built in declaration order, so `dir` exists before the protector is created under
// dir/platform.
struct Machine {
  test::TempDir dir;
  std::unique_ptr<platform::MachineProtector> protector =
      platform::os::make_machine_protector(dir / "platform", platform::os::system_random());
};

void BM_SoftwareSign(benchmark::State& state) {
  Machine machine;
  // The provider is pointed at a device path that does not exist, and the key is used only if
  // `create_device_key` returns one that is not a platform key. Otherwise the benchmark is
  // skipped.
  auto provider = platform::os::make_tpm_key_provider("device:/nonexistent/tpmrm0", machine.dir / "platform");
  device_key::KeyServices services{*provider, *machine.protector, platform::os::system_random()};
  auto key = device_key::create_device_key(services, std::nullopt);
  if (!key || key->is_platform()) return state.SkipWithError("no software key");
  for (auto _ : state) benchmark::DoNotOptimize(device_key::sign_with_device_key(*key, kRequest));
}
BENCHMARK(BM_SoftwareSign)->Unit(benchmark::kMicrosecond);

void BM_Protect200(benchmark::State& state) {
  Machine machine;
  // The first call reads (here: creates) the machine secret; it is not measured.
  if (!key_protection::dpapi_protect(*machine.protector, kSecret, key_protection::kDeviceKeyLabel)) {
    return state.SkipWithError("protect failed");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(key_protection::dpapi_protect(*machine.protector, kSecret, key_protection::kDeviceKeyLabel));
  }
}
BENCHMARK(BM_Protect200)->Unit(benchmark::kMicrosecond);

void BM_Unprotect200(benchmark::State& state) {
  Machine machine;
  // One blob is made before the loop, and every iteration unprotects that same blob with the same
  // label.
  auto blob = key_protection::dpapi_protect(*machine.protector, kSecret, key_protection::kDeviceKeyLabel);
  if (!blob) return state.SkipWithError("protect failed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(key_protection::dpapi_unprotect(*machine.protector, *blob, key_protection::kDeviceKeyLabel));
  }
}
BENCHMARK(BM_Unprotect200)->Unit(benchmark::kMicrosecond);

// The base `Machine` is built first, then the software TPM, then a provider using the TPM's
// connection and the same platform folder.
struct TpmMachine : Machine {
  test::Swtpm tpm;
  std::unique_ptr<platform::KeyProvider> provider =
      platform::os::make_tpm_key_provider(tpm.connection(), dir / "platform");
};

// A platform key alone: primary, key generation, key file.
void BM_TpmKeyCreate(benchmark::State& state) {
  TpmMachine machine;
  int n = 0;
  for (auto _ : state) {
    // A counter suffix gives each iteration a new key name, so no iteration reopens an earlier
    // key.
    auto key = platform_key::open_or_create_platform_key(*machine.provider, "bench-" + std::to_string(n++), false);
    if (!key) return state.SkipWithError(key.error().c_str());
    // Deleting the key is left untimed, so only opening or creating it is measured.
    state.PauseTiming();
    (void)key->provider_key().delete_key();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TpmKeyCreate)->Unit(benchmark::kMillisecond);

// The device key's whole creation: key, access rule, reopen and self-test signature.
void BM_TpmDeviceKeyCreate(benchmark::State& state) {
  TpmMachine machine;
  device_key::KeyServices services{*machine.provider, *machine.protector, platform::os::system_random()};
  for (auto _ : state) {
    auto key = device_key::create_device_key(services, "1");
    if (!key) return state.SkipWithError(key.error().c_str());
    state.PauseTiming();
    // Discarding the key is left untimed, so each iteration measures one whole creation.
    device_key::discard_device_key(std::move(*key));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TpmDeviceKeyCreate)->Unit(benchmark::kMillisecond);

void BM_TpmSign(benchmark::State& state) {
  TpmMachine machine;
  device_key::KeyServices services{*machine.provider, *machine.protector, platform::os::system_random()};
  // One key is created before the loop, so only signing is timed.
  auto key = device_key::create_device_key(services, "1");
  if (!key) return state.SkipWithError(key.error().c_str());
  for (auto _ : state) benchmark::DoNotOptimize(device_key::sign_with_device_key(*key, kRequest));
}
BENCHMARK(BM_TpmSign)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kvx

BENCHMARK_MAIN();
