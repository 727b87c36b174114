/*
 * Builds a temporary data folder with an outbox and one consent store per scope, both sharing one
 * fake key and fake clock. StoreFixture opens the outbox in SetUp, and store_of routes a scope to
 * its store for put, stored and outbox counts. ExchangeFixture adds a fake backend, a signer over
 * a fixed software key, and a server link aimed at that backend.
 */
#pragma once
// A data folder with the consent stores and an outbox; with a backend for the exchanges.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "consent_store/consent_store.h"
#include "crypto/p256.h"
#include "device_key/signer.h"
#include "outbox/outbox.h"
#include "server_link/signed_request.h"
#include "support/fake_backend.h"
#include "support/fake_clock.h"
#include "support/fake_registry.h"
#include "support/temp_dir.h"

namespace kvx::consent_sync {

using consent_store::ConsentRecord;
using consent_store::ConsentScope;
using consent_store::ConsentStore;

inline constexpr std::string_view kDecidedAt = "2026-03-02T09:15:00Z";
inline constexpr std::string_view kCertificate = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// needs_reconfirm is always false here, and every record carries the same decision time.
inline ConsentRecord record(bool granted, std::uint64_t revision, std::uint64_t server_revision, bool acknowledged,
                            std::string policy_version = "2.1") {
  return ConsentRecord{granted, std::move(policy_version), std::string(kDecidedAt), revision, acknowledged,
                       server_revision, false};
}

// reply_json(true, 7) gives {"granted":true,"policy_version":"2.1","revision":7}.
inline std::string reply_json(bool granted, std::uint64_t revision, std::string_view policy_version = "2.1") {
  return std::string(R"({"granted":)") + (granted ? "true" : "false") + R"(,"policy_version":")" +
         std::string(policy_version) + R"(","revision":)" + std::to_string(revision) + "}";
}

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = outbox::open_outbox(dir.path());
    ASSERT_TRUE(opened) << opened.error();
    box = *opened;
  }
  ConsentStore& store_of(ConsentScope scope) {
    return scope == ConsentScope::Telemetry ? telemetry : collective;
  }
  void put(const ConsentRecord& stored, ConsentScope scope = ConsentScope::Telemetry) {
    ASSERT_TRUE(consent_store::save_consent_record(store_of(scope), stored));
  }
  std::optional<ConsentRecord> stored(ConsentScope scope = ConsentScope::Telemetry) {
    return consent_store::load_consent_record(store_of(scope));
  }
  void fill_outbox() {
    // Two batch files and one temporary file; rewriting the same names keeps the count at three on
    // later calls.
    for (const char* name : {"1-a.batch", "2-b.batch", "3-c.tmp"}) test::write_file(box.folder / name, "x");
  }
  // Counts every entry in the folder, not only batch files, so reaching zero means the .tmp file
  // was removed too.
  std::size_t outbox_files() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(box.folder), {}));
  }
  // Deleting batch files fails once the folder is gone.
  void break_outbox() { box.folder = dir / "gone"; }

  // Declared first so the folder exists before the stores below are built from its path.
  test::TempDir dir;
  test::FakeClock clock;
  // Shared by both stores, so changing writable affects both scopes.
  std::shared_ptr<test::FakeQwordKey> key = std::make_shared<test::FakeQwordKey>();
  outbox::Outbox box;
  ConsentStore telemetry = consent_store::make_consent_store(dir.path(), ConsentScope::Telemetry, key, clock);
  ConsentStore collective =
      consent_store::make_consent_store(dir.path(), ConsentScope::CollectiveLearning, key, clock);
};

// The same 32-byte scalar serves as the secret and the P-256 signing key, giving the same key
// every run.
inline device_key::DeviceKey software_key() {
  const std::string scalar(32, '\x11');
  return device_key::DeviceKey(device_key::SoftwareDeviceKey{crypto::secret_of(scalar),
                                                             *crypto::p256::SigningKey::from_scalar(scalar)});
}

class ExchangeFixture : public StoreFixture {
 protected:
  std::vector<test::RecordedRequest> requests_with(std::string_view method) const {
    std::vector<test::RecordedRequest> found;
    for (auto& request : backend.requests()) {
      if (request.method == method) found.push_back(std::move(request));
    }
    return found;
  }
  void script_post(const std::string& json, int status = 200) {
    backend.script_json(std::string(kConsentPath), json, status);
  }

  device_key::DeviceKeySigner signer{software_key()};
  test::FakeBackend backend;
  server_link::ServerLink link{backend.base_url(), signer, std::string(kCertificate), clock};
};

}  // namespace kvx::consent_sync
