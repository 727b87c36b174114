/*
 * Drives handle_consent_decision and store_waiting_decisions through a DecisionContext built from
 * the fixture's stores, outbox, snapshot, revoked flag, logs folder, clock and policy switch. Each
 * test sends ConsentDecision values and checks the outcome, the record file for each scope, the
 * key's revision floor, the revoked flag, the snapshot's telemetry state and the lines appended to
 * logs/errors.log. A decision that cannot be written waits. later_pass stands in for the service
 * loop's next pass, which stores the decision once the blocking directory is gone.
 */
#include "consent_events/consent_events.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/fake_registry.h"
#include "support/temp_dir.h"

namespace kvx::consent_events {
namespace {

using consent_store::ConsentScope;
using service_cells::ConsentDecision;

// Logged once for each refused collective grant. Later decisions that succeed must leave the log
// exactly as this one line.
constexpr const char* kRefusedLine = "collective learning grant refused: switched off by organization policy\n";

class ConsentEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.set_unix_seconds(1772442900);
    std::filesystem::create_directories(logs);
  }
  // A fresh context is built on every call, so a test can change switched_off or outbox between
  // calls and the change is seen.
  DecisionOutcome handle(const ConsentDecision& decision) {
    DecisionContext context{stores, outbox, snapshot, revoked, logs, clock, true, switched_off};
    return handle_consent_decision(decision, context);
  }
  // The step of a later pass of the loop.
  bool later_pass() {
    DecisionContext context{stores, outbox, snapshot, revoked, logs, clock, true, switched_off};
    return store_waiting_decisions(context);
  }
  // The record file's writes fail from now on, as on a full disk, until space_again().
  void fill_disk() { std::filesystem::create_directories(dir / "consent.tmp" / "full"); }
  void space_again() { std::filesystem::remove_all(dir / "consent.tmp"); }
  // Read under the snapshot's mutex. Gives nullopt until some stored decision has filled the
  // snapshot.
  std::optional<consent::ConsentState> telemetry_shown() {
    std::lock_guard lock(snapshot.mutex);
    if (!snapshot.states) return std::nullopt;
    return snapshot.states->telemetry;
  }
  // Gives an empty string when nothing was ever logged, so comparing with "" checks that no
  // failure occurred.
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
  // All three scopes share one directory, key and clock, and each scope writes its own record file
  // there.
  consent_store::ConsentStores stores = consent_store::make_consent_stores(dir.path(), key, clock);
  // Kept as a Result so a test can replace it with a failed open.
  Result<outbox::Outbox> outbox = outbox::open_outbox(dir.path());
  service_cells::ConsentSnapshot snapshot;
  service_cells::TelemetryRevoked revoked = service_cells::new_telemetry_revoked();
  bool switched_off = false;
};

// Each successful decision returns RetryNow. Only telemetry's floor is checked, under the key name
// telemetry.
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

// A stored telemetry decision clears revoked and fills the snapshot for every scope. Collective
// learning has no record here, so it shows disabled.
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

// Only telemetry decisions touch revoked, so a network probe withdrawal leaves it set.
TEST_F(ConsentEvents, OtherScopesLeaveRevocationSet) {
  revoked->store(true);
  handle(ConsentDecision{"2.1", ConsentScope::NetworkProbe, false});
  EXPECT_TRUE(revoked->load());
}

// With switched_off set, only a collective grant is refused, left unstored and logged. A
// collective withdrawal and a telemetry grant are stored and add no log line.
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

// Without an open outbox nothing is stored. The open error is logged, revoked stays set and the
// snapshot stays empty, yet the outcome is still RetryNow.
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

// The key write fails, so the withdrawal is not stored and revoked stays set.
TEST_F(ConsentEvents, FailedStoreIsLoggedAndRetried) {
  key->writable = false;
  revoked->store(true);
  EXPECT_EQ(handle(ConsentDecision{"2.1", ConsentScope::Telemetry, false}), DecisionOutcome::RetryNow);
  EXPECT_TRUE(revoked->load());
  EXPECT_EQ(errors(), "consent decision not stored: Permission denied (os error 13)\n");
}

// The record is saved but the purge fails. The log line names the purge failure, not a failed
// store.
TEST_F(ConsentEvents, AFailedPurgeIsLoggedAsWhatFailed) {
  std::filesystem::remove_all(outbox->folder);
  test::write_file(outbox->folder, "a file in the folder's place");
  EXPECT_EQ(handle(ConsentDecision{"2.1", ConsentScope::Telemetry, false}), DecisionOutcome::RetryNow);
  ASSERT_TRUE(stored(ConsentScope::Telemetry));
  EXPECT_EQ(errors(), "consent decision stored, outbox purge failed: Not a directory (os error 20)\n");
}

// A withdrawal and then a grant over the pipe while the data disk is full: each is logged once as
// not stored, and the newest waits, with the revision it took, through passes that still cannot
// write it. The first pass with space stores it as taken and does what a stored decision does.
TEST_F(ConsentEvents, TheNewestDecisionThatCannotBeStoredIsStoredAtALaterPass) {
  constexpr const char* kNotStored = "consent decision not stored: Is a directory (os error 21)\n";
  fill_disk();
  revoked->store(true);
  // The withdrawal takes revision 1 although it cannot be written, and revoked stays set because
  // nothing was stored.
  EXPECT_EQ(handle(ConsentDecision{"2.1", ConsentScope::Telemetry, false}), DecisionOutcome::RetryNow);
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(handle(ConsentDecision{"2.2", ConsentScope::Telemetry, true}), DecisionOutcome::RetryNow);
  EXPECT_TRUE(revoked->load());
  // The grant took revision 2 and replaced the withdrawal as the one decision waiting.
  EXPECT_EQ(key->values["telemetry"], 2u);
  for (int pass = 0; pass < 3; ++pass) {
    clock.advance(std::chrono::seconds(5));
    EXPECT_FALSE(later_pass());
  }
  // Each handled decision logged once. Passes that still cannot write add no lines and take no new
  // revisions.
  EXPECT_EQ(errors(), std::string(kNotStored) + kNotStored);
  EXPECT_EQ(key->values["telemetry"], 2u);
  EXPECT_TRUE(revoked->load());
  EXPECT_FALSE(std::filesystem::exists(dir / "consent.json"));

  space_again();
  // The pass runs 10 + 3×5 + 30 = 55 s after the start. decided_at is therefore the grant's time,
  // 10 s in, while updated_at is the pass time, 55 s in.
  clock.advance(std::chrono::seconds(30));
  EXPECT_TRUE(later_pass());
  // Stored with the revision 2 it took, and with the sixth field 1.
  const consent_store::ConsentRecord grant{true, "2.2", "2026-03-02T09:15:10Z", 2, false, 1, false};
  EXPECT_EQ(consent_store::parse_consent_record(test::read_file(dir / "consent.json")), grant);
  EXPECT_EQ(key->values["telemetry"], 2u);
  EXPECT_FALSE(revoked->load());
  EXPECT_TRUE(stores.telemetry.synced_this_run);
  const auto shown = telemetry_shown();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->state, "pending");
  EXPECT_EQ(shown->decided_at, "2026-03-02T09:15:10Z");
  EXPECT_EQ(shown->updated_at, "2026-03-02T09:15:55Z");
  // Nothing waits after storing, so the next pass returns false and logs nothing.
  EXPECT_FALSE(later_pass());
  EXPECT_EQ(errors(), std::string(kNotStored) + kNotStored);
}

TEST_F(ConsentEvents, AWaitingWithdrawalEmptiesTheOutboxWhenStored) {
  fill_disk();
  test::write_file(outbox->folder / "1-a.batch", "x");
  revoked->store(true);
  handle(ConsentDecision{"2.1", ConsentScope::Telemetry, false});
  // The withdrawal still waits, so the batch file survives and revoked stays set.
  EXPECT_FALSE(later_pass());
  EXPECT_TRUE(std::filesystem::exists(outbox->folder / "1-a.batch"));
  space_again();
  // Storing the waiting withdrawal purges the outbox, clears revoked and shows disabled.
  EXPECT_TRUE(later_pass());
  EXPECT_FALSE(std::filesystem::exists(outbox->folder / "1-a.batch"));
  EXPECT_FALSE(revoked->load());
  EXPECT_EQ(telemetry_shown()->state, "disabled");

  // Stored, but its batch files cannot be deleted: logged as that, and a delivery phase is due.
  fill_disk();
  handle(ConsentDecision{"2.1", ConsentScope::Telemetry, false});
  space_again();
  std::filesystem::remove_all(outbox->folder);
  test::write_file(outbox->folder, "a file in the folder's place");
  // Removing the log so that only this pass's line is compared.
  std::filesystem::remove(logs / "errors.log");
  // The pass returns true although the purge failed; a purge failure does not undo the store.
  EXPECT_TRUE(later_pass());
  EXPECT_EQ(errors(), "consent decision stored, outbox purge failed: Not a directory (os error 20)\n");
  // Revision 2 because the first withdrawal took revision 1.
  EXPECT_EQ(stored(ConsentScope::Telemetry)->revision, 2u);
}

}  // namespace
}  // namespace kvx::consent_events
