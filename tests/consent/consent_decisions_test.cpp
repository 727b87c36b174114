/*
 * Exercises record_consent_decision, store_waiting_decision and consent_state against a consent
 * store in a temp directory, with a fake clock and a fake key that holds a revision floor for each
 * scope. Each test builds a store through the fixture, records or saves decisions, then checks the
 * stored record, the key's floor, the synced_this_run flag and how many files remain in the outbox
 * folder. When a decision's write fails, the decision waits and is stored by a later
 * store_waiting_decision call. The tests pin the order of effects: floor first, then record, then
 * purge, then flag. They also pin what consent_state shows while a decision waits.
 */
#include "consent/consent_decisions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <set>
#include <thread>
#include <utility>

#include "support/fake_clock.h"
#include "support/fake_registry.h"
#include "support/temp_dir.h"

namespace kvx::consent {
namespace {

using consent_store::ConsentRecord;
using consent_store::ConsentScope;

// Used both as the decision time and as the time consent_state reports, so every expected ISO time
// string below is kNow formatted.
constexpr std::int64_t kNow = 1772442900;  // 2026-03-02T09:15:00Z

// Every test gets a fresh temp directory, clock and key. The outbox is opened in SetUp so that a
// failed open stops the test through ASSERT_TRUE before any store is made.
class ConsentDecisions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = outbox::open_outbox(dir.path());
    ASSERT_TRUE(opened);
    box = *opened;
  }
  // Each call makes a new store over the same directory, key and clock. Two stores of one scope
  // therefore see the same record file and the same floor. Telemetry is the default scope.
  consent_store::ConsentStore store(ConsentScope scope = ConsentScope::Telemetry) {
    return consent_store::make_consent_store(dir.path(), scope, key, clock);
  }
  // Writes three files, one of them with a .tmp extension. A count of 3 means no purge ran, and 0
  // means the purge removed every file, the .tmp one included. Writing the same names again brings
  // the count back to 3.
  void fill_outbox() {
    for (const char* name : {"1-a.batch", "2-b.batch", "3-c.tmp"}) test::write_file(box.folder / name, "x");
  }
  // Counts every entry in the outbox folder, whatever its extension.
  std::size_t outbox_files() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(box.folder), {}));
  }

  test::TempDir dir;
  test::FakeClock clock;
  // Shared by every store. Tests read values[scope name] as the stored revision floor, and clear
  // writable to make the key's writes fail.
  std::shared_ptr<test::FakeQwordKey> key = std::make_shared<test::FakeQwordKey>();
  outbox::Outbox box;
};

// With no record and no floor, the first decision takes revision 1 with server_revision 0 and a
// cleared reconfirm flag. The floor rises to 1 and the flag is set only after the write succeeds.
TEST_F(ConsentDecisions, FirstDecisionGetsRevisionOne) {
  auto telemetry = store();
  const auto record = record_consent_decision(telemetry, true, "2.1", kNow, box);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(*record, (ConsentRecord{true, "2.1", "2026-03-02T09:15:00Z", 1, false, 0, false}));
  EXPECT_EQ(consent_store::load_consent_record(telemetry), record.value());
  EXPECT_EQ(key->values["telemetry"], 1u);
  EXPECT_TRUE(telemetry.synced_this_run);
}

// The saved record has revision 3 and server_revision 5, and the floor is 3. The new revision is
// one above the highest of these, so 6. server_revision stays 5, and the old needs_reconfirm is
// cleared.
TEST_F(ConsentDecisions, RevisionGoesAboveFloorRevisionAndServerRevision) {
  auto telemetry = store();
  key->values["telemetry"] = 3;
  ASSERT_TRUE(consent_store::save_consent_record(telemetry, ConsentRecord{true, "1", "t", 3, true, 5, true}));
  const auto record = record_consent_decision(telemetry, true, "2.2", kNow, box);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->revision, 6u);
  EXPECT_EQ(record->server_revision, 5u);
  EXPECT_FALSE(record->needs_reconfirm);
  EXPECT_EQ(key->values["telemetry"], 6u);
}

// Here server_revision is the largest uint64, so adding one would wrap to 0. The revision stays at
// that largest value instead, and the record still saves and loads intact.
TEST_F(ConsentDecisions, TheLastRevisionDoesNotWrapToZero) {
  auto telemetry = store();
  constexpr auto kLast = std::numeric_limits<std::uint64_t>::max();
  key->values["telemetry"] = 3;
  ASSERT_TRUE(consent_store::save_consent_record(telemetry, ConsentRecord{true, "1", "t", 3, true, kLast, true}));
  const auto record = record_consent_decision(telemetry, false, "1", kNow, box);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->revision, kLast);
  EXPECT_EQ(consent_store::load_consent_record(telemetry), record.value());
}

// Two decisions raise the floor to 2. Deleting the record file leaves the floor in the key, so the
// state reads disabled, yet the next decision gets revision 3 rather than 1.
TEST_F(ConsentDecisions, DeletedRecordStillGoesAboveTheFloor) {
  auto probe = store(ConsentScope::NetworkProbe);
  ASSERT_TRUE(record_consent_decision(probe, true, "1", kNow, box));
  ASSERT_TRUE(record_consent_decision(probe, true, "1", kNow, box));
  std::filesystem::remove(probe.path);
  EXPECT_EQ(consent_state(probe, true, kNow).state, "disabled");
  const auto record = record_consent_decision(probe, false, "1", kNow, box);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->revision, 3u);
}

// Only a withdrawal of the Telemetry scope deletes the outbox files. A Telemetry grant, or a
// withdrawal of either other scope, leaves all three.
TEST_F(ConsentDecisions, OnlyATelemetryWithdrawalEmptiesTheOutbox) {
  struct Case {
    ConsentScope scope;
    bool granted;
    std::size_t files_left;
  };
  for (const Case c : {Case{ConsentScope::Telemetry, true, 3}, Case{ConsentScope::CollectiveLearning, false, 3},
                       Case{ConsentScope::NetworkProbe, false, 3}, Case{ConsentScope::Telemetry, false, 0}}) {
    // The purging case comes last, so the earlier cases each start from exactly three files.
    fill_outbox();
    auto scoped = store(c.scope);
    ASSERT_TRUE(record_consent_decision(scoped, c.granted, "1", kNow, box));
    EXPECT_EQ(outbox_files(), c.files_left) << consent_store::scope_text(c.scope) << " " << c.granted;
  }
}

// Two failure points: the key write before the record exists, and the purge after the record is
// saved. Neither sets synced_this_run.
TEST_F(ConsentDecisions, FailuresLeaveTheFlagClear) {
  auto telemetry = store();
  // Refusing key writes fails the decision before any record file exists. This shows the floor is
  // raised before the record is written.
  key->writable = false;
  const auto refused = record_consent_decision(telemetry, true, "1", kNow, box);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Permission denied (os error 13)");
  EXPECT_FALSE(telemetry.synced_this_run);
  EXPECT_FALSE(std::filesystem::exists(telemetry.path));

  // The purge fails after the record is stored.
  key->writable = true;
  // Putting a plain file where the outbox folder was makes only the purge fail. The withdrawal is
  // still stored, and the error text names both the stored decision and the failed purge.
  std::filesystem::remove_all(box.folder);
  test::write_file(box.folder, "a file in the folder's place");
  const auto purge_failed = record_consent_decision(telemetry, false, "1", kNow, box);
  ASSERT_FALSE(purge_failed);
  EXPECT_EQ(purge_failed.error(), "consent decision stored, outbox purge failed: Not a directory (os error 20)");
  EXPECT_FALSE(telemetry.synced_this_run);
  const auto stored = consent_store::load_consent_record(telemetry);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->granted);
}

TEST_F(ConsentDecisions, StatesFollowTheRecordTheFlagAndEnrollment) {
  struct Case {
    const char* name;
    std::optional<ConsentRecord> record;
    bool synced;
    bool enrolled;
    const char* state;
  };
  const ConsentRecord acknowledged_grant{true, "2.1", "2026-01-01T00:00:00Z", 1, true, 1, false};
  const ConsentRecord local_grant{true, "2.1", "2026-01-01T00:00:00Z", 1, false, 0, false};
  const ConsentRecord reconfirm{false, "2.1", "2026-01-01T00:00:00Z", 1, false, 0, true};
  const ConsentRecord withdrawal{false, "2.1", "2026-01-01T00:00:00Z", 1, false, 0, false};
  // A grant whose fifth field is true and whose server_revision is 1 shows enabled only when the
  // store synced this run and the caller is enrolled; otherwise it is pending. A grant without
  // that acknowledgement stays pending even when synced. needs_reconfirm gives reconfirm, and a
  // withdrawal or a missing record gives disabled.
  const Case cases[] = {
      {"no record", std::nullopt, true, true, "disabled"},
      {"acknowledged, not synced", acknowledged_grant, false, true, "pending"},
      {"acknowledged and synced", acknowledged_grant, true, true, "enabled"},
      {"acknowledged, synced, not enrolled", acknowledged_grant, true, false, "pending"},
      {"local grant synced", local_grant, true, true, "pending"},
      {"reconfirm", reconfirm, true, true, "reconfirm"},
      {"withdrawal", withdrawal, true, true, "disabled"},
  };
  for (const auto& c : cases) {
    auto telemetry = store();
    // Every store() shares one path, so the file from the previous case is removed to start from
    // no record.
    std::filesystem::remove(telemetry.path);
    if (c.record) {
      ASSERT_TRUE(consent_store::save_consent_record(telemetry, *c.record));
    }
    telemetry.synced_this_run = c.synced;
    const auto state = consent_state(telemetry, c.enrolled, kNow);
    EXPECT_EQ(state.state, c.state) << c.name;
    // updated_at is always the time passed to consent_state, never the record's decided_at.
    EXPECT_EQ(state.updated_at, "2026-03-02T09:15:00Z");
    EXPECT_EQ(state.enrolled, c.enrolled);
    EXPECT_EQ(state.policy_version, c.record ? std::optional<std::string>("2.1") : std::nullopt) << c.name;
    EXPECT_EQ(state.decided_at.has_value(), c.record.has_value()) << c.name;
  }
}

// A stored withdrawal that needs reconfirming shows reconfirm. A new grant clears the flag and,
// not yet acknowledged, shows pending.
TEST_F(ConsentDecisions, ANewGrantClearsReconfirm) {
  auto telemetry = store();
  ASSERT_TRUE(consent_store::save_consent_record(telemetry, ConsentRecord{false, "2.1", "t", 4, false, 4, true}));
  EXPECT_EQ(consent_state(telemetry, true, kNow).state, "reconfirm");
  const auto record = record_consent_decision(telemetry, true, "2.2", kNow, box);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->needs_reconfirm);
  EXPECT_EQ(consent_state(telemetry, true, kNow).state, "pending");
}

// A full data disk: the decision raises the floor and cannot be written. It waits with that
// revision and is stored by a later call, which then goes on as the decision would have: a
// telemetry withdrawal empties the outbox only once stored, and the flag is set.
TEST_F(ConsentDecisions, ADecisionThatCannotBeWrittenIsStoredLaterWithItsRevision) {
  struct Case {
    ConsentScope scope;
    bool granted;
    std::size_t files_left;
  };
  for (const Case c : {Case{ConsentScope::Telemetry, true, 3}, Case{ConsentScope::Telemetry, false, 0},
                       Case{ConsentScope::CollectiveLearning, false, 3}}) {
    SCOPED_TRACE(std::string(consent_store::scope_text(c.scope)) + (c.granted ? " grant" : " withdrawal"));
    auto scoped = store(c.scope);
    // A first decision, the opposite of the one under test, sets a floor and leaves a record for
    // the waiting decision to replace. The floor is read back right after.
    ASSERT_TRUE(record_consent_decision(scoped, !c.granted, "2.0", kNow - 60, box));
    const std::uint64_t floor = key->values[std::string(consent_store::scope_text(c.scope))];
    fill_outbox();
    // Cleared so the test can show that only storing the waiting decision sets the flag again.
    scoped.synced_this_run = false;
    auto full = scoped.path;
    // Creating a directory at the record path with its extension changed to tmp, holding a folder
    // named full, makes the record's writes fail until that directory is removed.
    std::filesystem::create_directories(full.replace_extension("tmp") / "full");

    // Both the decision and an immediate retry fail. The outbox still holds three files and the
    // flag stays clear, even for a telemetry withdrawal.
    ASSERT_FALSE(record_consent_decision(scoped, c.granted, "2.1", kNow, box));
    EXPECT_FALSE(store_waiting_decision(scoped, box));
    EXPECT_EQ(outbox_files(), 3u);
    EXPECT_FALSE(scoped.synced_this_run);

    std::filesystem::remove_all(full);
    // The returned bool is true when a waiting decision was just stored.
    const auto stored = store_waiting_decision(scoped, box);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE(*stored);
    // The stored record keeps the waiting decision's own version and time, and the revision floor
    // + 1 it took when first tried. That is also the floor the key holds afterwards, so the failed
    // tries did not raise the floor again.
    const ConsentRecord decided{c.granted, "2.1", "2026-03-02T09:15:00Z", floor + 1, false, floor, false};
    EXPECT_EQ(consent_store::load_consent_record(scoped), decided);
    EXPECT_EQ(key->values[std::string(consent_store::scope_text(c.scope))], floor + 1);
    EXPECT_EQ(outbox_files(), c.files_left);
    EXPECT_TRUE(scoped.synced_this_run);
    // After storing, nothing waits, so a further call succeeds and returns false.
    EXPECT_EQ(store_waiting_decision(scoped, box), false);
    // Empties the folder so the next case's fill_outbox starts again from three files.
    for (const auto& entry : std::filesystem::directory_iterator(box.folder)) std::filesystem::remove(entry.path());
  }
}

// While a decision waits for space the state is the one in effect (a waiting grant is not), and
// the version and time are those of the record still stored; once stored, the decision's own.
TEST_F(ConsentDecisions, WhileADecisionWaitsTheStoredRecordIsShown) {
  struct Case {
    const char* name;
    std::optional<ConsentRecord> stored;
    bool waiting_grant;
    const char* state_once_stored;
  };
  const ConsentRecord grant{true, "2.0", "2026-01-01T00:00:00Z", 1, true, 1, false};
  const ConsentRecord withdrawal{false, "2.0", "2026-01-01T00:00:00Z", 1, false, 0, false};
  const Case cases[] = {
      {"a grant waits, nothing stored", std::nullopt, true, "pending"},
      {"a grant waits, a withdrawal stored", withdrawal, true, "pending"},
      {"a withdrawal waits, a grant stored", grant, false, "disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto telemetry = store();
    std::filesystem::remove(telemetry.path);
    key->values.clear();
    if (c.stored) {
      ASSERT_TRUE(consent_store::save_consent_record(telemetry, *c.stored));
    }
    telemetry.synced_this_run = true;
    std::filesystem::create_directories(dir / "consent.tmp" / "full");
    // The write fails, so this telemetry decision is left waiting.
    ASSERT_FALSE(record_consent_decision(telemetry, c.waiting_grant, "2.1", kNow, box));

    const auto waiting = consent_state(telemetry, true, kNow);
    // Every case shows disabled. A waiting withdrawal takes effect at once, while a waiting grant
    // does not count until it is stored.
    EXPECT_EQ(waiting.state, "disabled");
    // While waiting, the version and time are those of the stored record, or absent when nothing
    // is stored.
    EXPECT_EQ(waiting.policy_version, c.stored ? std::optional(c.stored->policy_version) : std::nullopt);
    EXPECT_EQ(waiting.decided_at, c.stored ? std::optional(c.stored->decided_at) : std::nullopt);

    std::filesystem::remove_all(dir / "consent.tmp");
    // Once stored, the state follows the decision: a grant is pending because it is not
    // acknowledged, and a withdrawal is disabled.
    ASSERT_EQ(store_waiting_decision(telemetry, box), true);
    const auto stored = consent_state(telemetry, true, kNow);
    EXPECT_EQ(stored.state, c.state_once_stored);
    EXPECT_EQ(stored.policy_version, "2.1");
    EXPECT_EQ(stored.decided_at, "2026-03-02T09:15:00Z");
  }
}

// The status is read as of one moment while another thread stores the decision that waited: the
// state and version of the wait (disabled, the stored withdrawal's), or those once stored (pending,
// the grant's); never the state of the wait beside the version of the grant now stored. Each
// trial stores once while the status is read over and over.
TEST_F(ConsentDecisions, TheStatusIsOfOneMomentWhileADecisionIsStored) {
  using Shown = std::pair<std::string, std::optional<std::string>>;
  // The only pairs a reader may see: the waiting state beside the stored withdrawal's version, or
  // the stored grant's state beside its own version.
  const std::set<Shown> moments = {{"disabled", "1.0"}, {"pending", "2.0"}};
  const ConsentRecord withdrawal{false, "1.0", "2026-01-01T00:00:00Z", 1, false, 0, false};
  auto telemetry = store();
  std::set<Shown> seen;
  // Repeating the store 200 times raises the chance that some read lands in the middle of a store.
  for (int trial = 0; trial < 200; ++trial) {
    std::filesystem::remove(telemetry.path);
    key->values.clear();
    ASSERT_TRUE(consent_store::save_consent_record(telemetry, withdrawal));
    std::filesystem::create_directories(dir / "consent.tmp" / "full");
    ASSERT_FALSE(record_consent_decision(telemetry, true, "2.0", kNow, box));
    std::filesystem::remove_all(dir / "consent.tmp");
    std::atomic<bool> stored = false;
    std::atomic<int> reads = 0;
    std::thread reader([&] {
      // last is loaded before the status is read, so the reader always reads once more after
      // stored is set and records the final state too.
      for (bool last = false; !last; ++reads) {
        last = stored;
        const auto state = consent_state(telemetry, false, kNow);
        // seen is touched only by the reader until join, so the main thread reads it safely
        // afterwards.
        seen.emplace(state.state, state.policy_version);
      }
    });
    while (reads == 0) std::this_thread::yield();  // stored while the reader reads
    EXPECT_EQ(store_waiting_decision(telemetry, box), true);
    stored = true;
    reader.join();
  }
  for (const auto& [state, version] : seen) {
    EXPECT_TRUE(moments.contains({state, version})) << state << " with " << version.value_or("none");
  }
}

// A waiting withdrawal still purges when it is finally stored. If that purge fails, the record is
// kept and the error names both steps.
TEST_F(ConsentDecisions, AWaitingWithdrawalWhosePurgeFailsIsStoredAndSaysSo) {
  auto telemetry = store();
  std::filesystem::create_directories(dir / "consent.tmp" / "full");
  ASSERT_FALSE(record_consent_decision(telemetry, false, "2.1", kNow, box));
  std::filesystem::remove_all(dir / "consent.tmp");
  std::filesystem::remove_all(box.folder);
  test::write_file(box.folder, "a file in the folder's place");
  const auto stored = store_waiting_decision(telemetry, box);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "consent decision stored, outbox purge failed: Not a directory (os error 20)");
  EXPECT_EQ(consent_store::load_consent_record(telemetry),
            (ConsentRecord{false, "2.1", "2026-03-02T09:15:00Z", 1, false, 0, false}));
  EXPECT_FALSE(telemetry.synced_this_run);
}

}  // namespace
}  // namespace kvx::consent
