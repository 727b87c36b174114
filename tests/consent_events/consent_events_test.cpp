#include "consent_events/consent_events.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/fake_registry.h"
#include "support/temp_dir.h"

namespace kvx::consent_events {
namespace {

using consent_store::ConsentScope;
using service_cells::ConsentDecision;

constexpr const char* kRefusedLine = "collective learning grant refused: switched off by organization policy\n";

class ConsentEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.set_unix_seconds(1772442900);
    std::filesystem::create_directories(logs);
  }
  DecisionOutcome handle(const ConsentDecision& decision) {
    DecisionContext context{stores, outbox, snapshot, revoked, logs, clock, true, switched_off};
    return handle_consent_decision(decision, context);
  }
  std::string errors() const {
    return std::filesystem::exists(logs / "errors.log") ? test::read_file(logs / "errors.log") : "";
  }
  std::optional<consent_store::ConsentRecord> stored(ConsentScope scope) {
    return consent_store::load_consent_record(stores.of(scope));
  }

  test::TempDir dir;
  test::FakeClock clock;
  std::filesystem::path logs = dir / "logs";
  std::shared_ptr<test::FakeQwordKey> key = std::make_shared<test::FakeQwordKey>();
  consent_store::ConsentStores stores = consent_store::make_consent_stores(dir.path(), key, clock);
  Result<outbox::Outbox> outbox = outbox::open_outbox(dir.path());
  service_cells::ConsentSnapshot snapshot;
  service_cells::TelemetryRevoked revoked = service_cells::new_telemetry_revoked();
  bool switched_off = false;
};

TEST_F(ConsentEvents, EachScopeGoesToItsOwnFile) {
  for (auto scope : {ConsentScope::Telemetry, ConsentScope::CollectiveLearning, ConsentScope::NetworkProbe}) {
    EXPECT_EQ(handle(ConsentDecision{"2.1", scope, true}), DecisionOutcome::RetryNow);
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "consent.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / "collective.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / "network_probe.json"));
  EXPECT_EQ(key->values["telemetry"], 1u);
  EXPECT_EQ(errors(), "");
}

TEST_F(ConsentEvents, StoredTelemetryDecisionClearsRevocationAndRefreshesTheSnapshot) {
  revoked->store(true);
  ASSERT_EQ(handle(ConsentDecision{"2.1", ConsentScope::Telemetry, true}), DecisionOutcome::RetryNow);
  EXPECT_FALSE(revoked->load());
  std::lock_guard lock(snapshot.mutex);
  ASSERT_TRUE(snapshot.states);
  EXPECT_EQ(snapshot.states->telemetry.state, "pending");
  EXPECT_EQ(snapshot.states->telemetry.policy_version, "2.1");
  EXPECT_EQ(snapshot.states->telemetry.decided_at, "2026-03-02T09:15:00Z");
  EXPECT_EQ(snapshot.states->collective_learning.state, "disabled");
}

TEST_F(ConsentEvents, OtherScopesLeaveRevocationSet) {
  revoked->store(true);
  handle(ConsentDecision{"2.1", ConsentScope::NetworkProbe, false});
  EXPECT_TRUE(revoked->load());
}

TEST_F(ConsentEvents, SwitchedOffPolicyRefusesOnlyACollectiveGrant) {
  switched_off = true;
  EXPECT_EQ(handle(ConsentDecision{"2.1", ConsentScope::CollectiveLearning, true}), DecisionOutcome::RefusedByPolicy);
  EXPECT_FALSE(stored(ConsentScope::CollectiveLearning));
  EXPECT_EQ(errors(), kRefusedLine);
  EXPECT_EQ(handle(ConsentDecision{"2.1", ConsentScope::CollectiveLearning, false}), DecisionOutcome::RetryNow);
  EXPECT_TRUE(stored(ConsentScope::CollectiveLearning));
  EXPECT_EQ(handle(ConsentDecision{"2.1", ConsentScope::Telemetry, true}), DecisionOutcome::RetryNow);
  EXPECT_EQ(errors(), kRefusedLine);
}

TEST_F(ConsentEvents, WithoutAnOutboxNothingIsStored) {
  outbox = fail("Permission denied (os error 13)");
  revoked->store(true);
  EXPECT_EQ(handle(ConsentDecision{"2.1", ConsentScope::Telemetry, true}), DecisionOutcome::RetryNow);
  EXPECT_FALSE(stored(ConsentScope::Telemetry));
  EXPECT_TRUE(revoked->load());
  EXPECT_EQ(errors(), "consent decision not stored: Permission denied (os error 13)\n");
  std::lock_guard lock(snapshot.mutex);
  EXPECT_FALSE(snapshot.states);
}

TEST_F(ConsentEvents, FailedStoreIsLoggedAndRetried) {
  key->writable = false;
  revoked->store(true);
  EXPECT_EQ(handle(ConsentDecision{"2.1", ConsentScope::Telemetry, false}), DecisionOutcome::RetryNow);
  EXPECT_TRUE(revoked->load());
  EXPECT_EQ(errors(), "consent decision not stored: Permission denied (os error 13)\n");
}

TEST_F(ConsentEvents, AFailedPurgeIsLoggedAsWhatFailed) {
  std::filesystem::remove_all(outbox->folder);
  test::write_file(outbox->folder, "a file in the folder's place");
  EXPECT_EQ(handle(ConsentDecision{"2.1", ConsentScope::Telemetry, false}), DecisionOutcome::RetryNow);
  ASSERT_TRUE(stored(ConsentScope::Telemetry));
  EXPECT_EQ(errors(), "consent decision stored, outbox purge failed: Not a directory (os error 20)\n");
}

}  // namespace
}  // namespace kvx::consent_events
