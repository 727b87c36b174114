// One delivery cycle that posts 200 pending batches of about 2 KiB to the local fake backend,
// consent already synced; the files are written again outside the timing before each cycle.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>

#include "consent_store/consent_store.h"
#include "crypto/p256.h"
#include "delivery/delivery_cycle.h"
#include "device_key/signer.h"
#include "outbox/outbox.h"
#include "platform/linux/system.h"
#include "support/fake_backend.h"
#include "support/temp_dir.h"

namespace {

using namespace kvx;

// A fixed 32-byte scalar serves as both the stored secret and the P-256 signing key, so every run
// signs with the same key.
device_key::DeviceKey software_key() {
  const std::string scalar(32, '\x11');
  return device_key::DeviceKey(device_key::SoftwareDeviceKey{crypto::secret_of(scalar),
                                                             *crypto::p256::SigningKey::from_scalar(scalar)});
}

void BM_DeliveryCycle200(benchmark::State& state) {
  test::TempDir dir;
  test::FakeBackend backend;
  // Batch posts are answered 201 with an accepted body. The consent endpoint reports revision 4
  // and policy 2.1, matching the telemetry record saved below.
  backend.script_json("/v1/telemetry/batches", R"({"accepted":true})", 201);
  backend.script_json("/v1/devices/consent", R"({"granted":true,"revision":4,"policy_version":"2.1"})");
  const auto& clock = platform::os::real_clock();
  device_key::DeviceKeySigner signer{software_key()};
  server_link::ServerLink link{backend.base_url(), signer, std::string(600, 'c'), clock};
  auto outbox = *outbox::open_outbox(dir.path());
  std::filesystem::create_directories(dir / "logs");
  // Both stores are marked as already synced this run and have no floor, so the cycle treats
  // consent as settled.
  const auto store = [&](consent_store::ConsentScope scope, const char* file) {
    return consent_store::ConsentStore{.path = dir / file, .scope = scope, .floor = std::nullopt,
                                       .synced_this_run = true, .clock = &clock};
  };
  // After construction, the telemetry store gets a granted, acknowledged record at revision 4 with
  // server revision 4. This is the "consent already synced" state that lets the cycle post
  // batches.
  auto telemetry = store(consent_store::ConsentScope::Telemetry, "consent.json");
  auto collective = store(consent_store::ConsentScope::CollectiveLearning, "collective.json");
  (void)consent_store::save_consent_record(telemetry, {.granted = true, .policy_version = "2.1",
                                                       .decided_at = "2026-12-01T10:00:00Z", .revision = 4,
                                                       .acknowledged = true, .server_revision = 4});
  // The revoked flag stays false for the whole run, so no cycle stops early for revocation.
  std::atomic<bool> revoked{false};
  upload_budget::UploadBudget budget;
  delivery::DeliveryContext context{outbox,   link,        telemetry,   collective, revoked, std::nullopt,
                                    budget,   dir.path(),  dir / "logs", clock};
  const std::string record(2'000, 'r');
  std::size_t posted = 0;
  for (auto _ : state) {
    // Writing the 200 files is excluded from the measured time; only `delivery_step` is timed.
    state.PauseTiming();
    // Each file's timestamp is the current time in nanoseconds plus its index, so the 200 stamps
    // are distinct and increasing.
    const auto start = static_cast<unsigned __int128>(clock.unix_nanoseconds());
    // Each record is 2,000 'r' bytes followed by its index, for example "rrr…r199", so each is
    // about 2 KiB and no two are identical.
    for (unsigned n = 0; n < 200; ++n) (void)outbox::write_batch_file(outbox, record + std::to_string(n), start + n);
    state.ResumeTiming();
    const auto result = delivery::delivery_step(context, std::nullopt);
    // Only the text "Ok(Sent(Empty))" counts as success: everything was sent and nothing is left.
    // Any other result, or a failure, stops the loop with an error.
    if (!result || delivery::cycle_result_text(result) != "Ok(Sent(Empty))") {
      state.SkipWithError("the cycle did not deliver everything");
      break;
    }
    // `posted` grows only after a successful cycle, so a failed cycle leaves it at the last good
    // total.
    posted += 200;
  }
  state.counters["batches_per_cycle"] = 200;
  state.counters["posted"] = static_cast<double>(posted);
}
// Five cycles are timed, each preceded by its own 200 untimed writes.
BENCHMARK(BM_DeliveryCycle200)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
