/*
 * Builds the shared delivery fixture. Members are declared so each is built from those above it.
 * The constructor opens the outbox, creates the logs folder, stores an acknowledged telemetry
 * grant and scripts the backend's consent answer. Tests then add batches with pending, script the
 * batch answers and run cycle, which passes a DeliveryContext of references to the fixture's
 * members to delivery_step. Afterwards they inspect stems_left, batch_requests and the budget, and
 * waits_about checks a Sent(Wait) result against a base delay.
 */
#pragma once
// A device with an acknowledged telemetry grant, its outbox and budget in a temporary data
// folder, and the scripted fake backend as its server, on a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>

#include "consent_store/consent_store.h"
#include "crypto/p256.h"
#include "delivery/delivery_cycle.h"
#include "device_key/signer.h"
#include "outbox/outbox.h"
#include "server_link/signed_request.h"
#include "support/fake_backend.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "upload_budget/upload_budget.h"

namespace kvx::delivery {

inline constexpr std::string_view kTestCertificate =
    "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
inline constexpr std::int64_t kSecondNs = 1'000'000'000;

// Builds a software P-256 device key from a fixed 32-byte scalar, the same on every run. The
// result of from_scalar is dereferenced without a check.
inline device_key::DeviceKey test_device_key() {
  const std::string scalar(32, '\x11');
  return device_key::DeviceKey(device_key::SoftwareDeviceKey{crypto::secret_of(scalar),
                                                             *crypto::p256::SigningKey::from_scalar(scalar)});
}

struct DeliveryFixture : ::testing::Test {
  DeliveryFixture() {
    // The open_outbox result is dereferenced, so construction expects the temporary folder to
    // open.
    outbox = *outbox::open_outbox(dir.path());
    std::filesystem::create_directories(logs);
    grant(/*acknowledged=*/true);
    server_says_granted();
  }

  consent_store::ConsentStore store_of(consent_store::ConsentScope scope, const char* file) {
    return consent_store::ConsentStore{.path = dir / file, .scope = scope, .floor = std::nullopt,
                                       .synced_this_run = false, .clock = &clock};
  }

  // Saves a granted telemetry record: revision 4, policy 2.1, server_revision 3, acknowledged or
  // not as given. An ASSERT inside this void helper ends only the helper, not the calling test.
  void grant(bool acknowledged) {
    consent_store::ConsentRecord record{.granted = true, .policy_version = "2.1",
                                        .decided_at = "2026-12-01T10:00:00Z", .revision = 4,
                                        .acknowledged = acknowledged, .server_revision = 3};
    ASSERT_TRUE(consent_store::save_consent_record(telemetry, record));
  }
  // The server's consent for any scope: the stored grant.
  void server_says_granted() {
    backend.script_json("/v1/devices/consent", R"({"granted":true,"revision":4,"policy_version":"2.1"})");
  }
  // Scripts the batch endpoint's answer. A Content-Type of application/json is always added after
  // any headers passed in.
  void answer_batches(int status, std::string body = R"({"accepted":true})",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    backend.script("/v1/telemetry/batches", {.status = status, .headers = std::move(headers), .body = std::move(body)});
  }

  // A pending batch written `seconds_ago` before now; returns its stem.
  std::string pending(std::string record, std::int64_t seconds_ago = 60) {
    // The batch time in nanoseconds is now minus seconds_ago, so a larger seconds_ago gives an
    // older batch. For example, 300 s ago sorts before 100 s ago. The returned stem depends on
    // both the time and the record.
    const auto t = static_cast<unsigned __int128>(clock.unix_nanoseconds() - seconds_ago * kSecondNs);
    EXPECT_TRUE(outbox::write_batch_file(outbox, record, t));
    return outbox::batch_stem(t, record);
  }
  std::set<std::string> stems_left() {
    std::set<std::string> stems;
    const auto batches = outbox::list_pending_batches(outbox.folder);
    for (const auto& batch : *batches) stems.insert(batch.stem);
    return stems;
  }
  // Keeps only the recorded requests to the batch path, in the order the backend recorded them.
  std::vector<test::RecordedRequest> batch_requests() {
    std::vector<test::RecordedRequest> posts;
    for (auto& request : backend.requests()) {
      if (request.target == kBatchesPath) posts.push_back(std::move(request));
    }
    return posts;
  }

  DeliveryContext context() {
    return DeliveryContext{.outbox = outbox,
                           .link = link,
                           .telemetry = telemetry,
                           .collective_learning = collective,
                           .telemetry_revoked = revoked,
                           .upload_kib_per_day = limit_kib,
                           .budget = budget,
                           .data_root = dir.path(),
                           .logs = logs,
                           .clock = clock};
  }
  // Builds a fresh context on each call. A given record is the new record for this cycle; with
  // none, only pending files are handled.
  CycleResult cycle(std::optional<std::string> record = std::nullopt) {
    auto c = context();
    return delivery_step(c, std::move(record));
  }

  // Declaration order matters: dir before logs and the consent stores, clock before link and the
  // stores, and signer before link.
  test::TempDir dir;
  std::filesystem::path logs = dir / "logs";
  test::FakeClock clock;
  test::FakeBackend backend;
  device_key::DeviceKeySigner signer{test_device_key()};
  server_link::ServerLink link{backend.base_url(), signer, std::string(kTestCertificate), clock};
  outbox::Outbox outbox;
  consent_store::ConsentStore telemetry = store_of(consent_store::ConsentScope::Telemetry, "consent.json");
  consent_store::ConsentStore collective = store_of(consent_store::ConsentScope::CollectiveLearning, "collective.json");
  std::atomic<bool> revoked{false};
  // There is no daily upload limit until a test sets one. budget is reached through the context,
  // so tests read the cycle's changes in it afterwards.
  std::optional<std::uint64_t> limit_kib;
  upload_budget::UploadBudget budget;
};

// Sent(Wait(d)) with d within [base, 1.25 base].
inline ::testing::AssertionResult waits_about(const CycleResult& result, std::uint64_t base) {
  if (!result) return ::testing::AssertionFailure() << "error " << result.error();
  if (result->kind != outbox::SendOutcome::Kind::Sent || result->stop.kind != outbox::SendStop::Kind::Wait) {
    return ::testing::AssertionFailure() << outbox::send_outcome_text(*result);
  }
  // With base 120, any wait from 120 to 150 s passes, and 119 or 151 s fails.
  const double d = result->stop.wait.as_seconds();
  if (d < static_cast<double>(base) || d > 1.25 * static_cast<double>(base)) {
    return ::testing::AssertionFailure() << "waits " << d << " s, base " << base;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kvx::delivery
