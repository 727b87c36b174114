/*
 * Table-driven tests of merge_fetched_consent and apply_consent_reply, which fold a server's
 * consent answer into the stored record of one scope. Each parameterized test runs its row once
 * per scope: it refills the outbox with three files, stores the row's before record, calls the
 * function, then checks the stored record, the result or synced flag, and whether the outbox was
 * emptied. The TEST_F cases cover what the tables cannot: no stored record, a purge that fails,
 * and a save that fails because the shared key refuses writes.
 */
#include <gtest/gtest.h>

#include <limits>

#include "common/os_error.h"
#include "consent_sync/consent_sync.h"
#include "consent_sync_fixture.h"

namespace kvx::consent_sync {
namespace {

// A server revision at the top of the range, where adding one would wrap to zero.
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// Takes the record by value; rows whose grant ends up withdrawn expect this reconfirmation mark on
// top of the withdrawn record.
ConsentRecord reconfirm(ConsentRecord withdrawn) {
  withdrawn.needs_reconfirm = true;
  return withdrawn;
}

// The server's answer in a table row; g++ 12 at -O3 takes string members of brace-built rows for
// uninitialized.
struct Reply {
  bool granted;
  std::uint64_t revision;
  const char* policy_version;
  ConsentReply value() const { return {granted, revision, policy_version}; }
};

// The server's reply, the stored record before and after, and whether a telemetry outbox purge is
// expected.
struct MergeCase {
  const char* name;
  ConsentRecord before;
  Reply server;
  ConsentRecord after;
  bool purges;
};

class FetchMerge : public StoreFixture, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(FetchMerge, GivesTheRecordOfTheTable) {
  const auto& c = GetParam();
  // Telemetry runs first; if its row purges, fill_outbox rewrites the same three names, so the
  // collective-learning pass starts from three files again.
  for (auto scope : {ConsentScope::Telemetry, ConsentScope::CollectiveLearning}) {
    SCOPED_TRACE(consent_store::scope_text(scope));
    fill_outbox();
    auto& store = store_of(scope);
    put(c.before, scope);
    ASSERT_TRUE(merge_fetched_consent(store, c.server.value(), box));
    EXPECT_EQ(stored(scope), c.after);
    EXPECT_TRUE(store.synced_this_run);
    // Only a telemetry grant that the server no longer holds empties the outbox.
    EXPECT_EQ(outbox_files(), c.purges && scope == ConsentScope::Telemetry ? 0u : 3u);
  }
}

// Rows read record(granted, revision, server_revision, acknowledged). An unacknowledged record at
// or below the server's revision moves to server+1: revision 3 against 7 becomes 8, with
// server_revision 7. An acknowledged grant held at a higher revision under the same policy version
// takes that revision (5 becomes 9). A lower revision, a policy version differing byte for byte,
// or a server withdrawal withdraws it, keeping the local revision. At kMax the revision stays
// kMax.
INSTANTIATE_TEST_SUITE_P(
    Table, FetchMerge,
    ::testing::Values(
        MergeCase{"UnacknowledgedGrantGoesAboveTheServer", record(true, 3, 2, false), {true, 7, "2.1"},
                  record(true, 8, 7, false), false},
        MergeCase{"UnacknowledgedWithdrawalGoesAboveTheServer", record(false, 6, 4, false), {true, 9, "2.1"},
                  record(false, 10, 9, false), false},
        MergeCase{"UnacknowledgedAboveAnOlderServerRevisionStays", record(true, 6, 5, false), {false, 2, ""},
                  record(true, 6, 5, false), false},
        MergeCase{"AcknowledgedWithdrawalTheServerHolds", record(false, 5, 4, true), {false, 5, "x"},
                  record(false, 5, 5, true), false},
        MergeCase{"AcknowledgedWithdrawalAgainstAServerGrantIsSentAgain", record(false, 5, 4, true),
                  {true, 7, "2.1"}, record(false, 8, 7, false), false},
        MergeCase{"AcknowledgedWithdrawalAgainstAnOlderServerWithdrawal", record(false, 5, 4, true),
                  {false, 3, "2.1"}, record(false, 5, 4, false), false},
        MergeCase{"AcknowledgedGrantTheServerHoldsTakesItsRevision", record(true, 5, 4, true), {true, 9, "2.1"},
                  record(true, 9, 9, true), false},
        MergeCase{"GrantUnderAnotherPolicyVersionIsWithdrawn", record(true, 5, 4, true), {true, 9, "2.2"},
                  reconfirm(record(false, 5, 9, true)), true},
        MergeCase{"GrantAtALowerServerRevisionIsWithdrawn", record(true, 5, 4, true), {true, 4, "2.1"},
                  reconfirm(record(false, 5, 4, true)), true},
        MergeCase{"GrantTheServerWithdrewIsWithdrawn", record(true, 5, 4, true), {false, 6, "2.1"},
                  reconfirm(record(false, 5, 6, true)), true},
        MergeCase{"PolicyVersionsCompareByteForByte", record(true, 5, 4, true), {true, 5, "2.1 "},
                  reconfirm(record(false, 5, 5, true)), true},
        MergeCase{"TheLargestServerRevisionDoesNotWrap", record(true, 3, 2, false), {true, kMax, "2.1"},
                  record(true, kMax, kMax, false), false}),
    [](const auto& info) { return std::string(info.param.name); });

// With no stored record the merge only sets the flag and creates no file at the store's path.
TEST_F(StoreFixture, MergeWithoutARecordOnlySetsTheFlag) {
  ASSERT_TRUE(merge_fetched_consent(telemetry, {true, 7, "2.1"}, box));
  EXPECT_TRUE(telemetry.synced_this_run);
  EXPECT_FALSE(stored());
  EXPECT_FALSE(std::filesystem::exists(telemetry.path));
}

// The policy-version change needs a purge, which fails on the missing folder; the record is still
// as stored, so the purge runs before any save.
TEST_F(StoreFixture, FailedPurgeSavesNothing) {
  put(record(true, 5, 4, true));
  break_outbox();
  const auto merged = merge_fetched_consent(telemetry, {true, 9, "2.2"}, box);
  ASSERT_FALSE(merged);
  EXPECT_EQ(stored(), record(true, 5, 4, true));
  EXPECT_FALSE(telemetry.synced_this_run);
}

// The key is shared by both stores, so making it unwritable fails the save; the OS error text
// comes back and the flag stays clear.
TEST_F(StoreFixture, FailedSaveIsAStorageErrorAndLeavesTheFlagClear) {
  put(record(true, 3, 2, false));
  key->writable = false;
  const auto merged = merge_fetched_consent(telemetry, {true, 7, "2.1"}, box);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(), os_error_text(13));
  EXPECT_FALSE(telemetry.synced_this_run);
}

// Also carries the revision and grant as sent and what the caller must do next.
struct ApplyCase {
  const char* name;
  ConsentRecord before;
  std::uint64_t sent_revision;
  bool sent_granted;
  Reply reply;
  ConsentRecord after;
  AfterReply next;
  bool purges;
};

class ApplyReply : public StoreFixture, public ::testing::WithParamInterface<ApplyCase> {};

TEST_P(ApplyReply, GivesTheRecordOfTheTable) {
  const auto& c = GetParam();
  for (auto scope : {ConsentScope::Telemetry, ConsentScope::CollectiveLearning}) {
    SCOPED_TRACE(consent_store::scope_text(scope));
    fill_outbox();
    put(c.before, scope);
    // A stored record that no longer matches sent_revision and sent_granted counts as changed
    // after sending.
    const auto applied = apply_consent_reply(store_of(scope), c.sent_revision, c.sent_granted, c.reply.value(), box);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(*applied, c.next);
    EXPECT_EQ(stored(scope), c.after);
    EXPECT_EQ(outbox_files(), c.purges && scope == ConsentScope::Telemetry ? 0u : 3u);
  }
}

// A reply matching what was sent acknowledges at the larger revision (sent 8, reply 11 gives
// 11/11). A grant answered with a withdrawal or another policy version is withdrawn, taking the
// reply's revision only when higher (12 gives 12/12; 5 keeps 8/7). A withdrawal the server still
// grants goes to revision 11 and is sent again. A changed record only gets its server_revision
// raised.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplyReply,
    ::testing::Values(
        ApplyCase{"GrantAcknowledged", record(true, 8, 7, false), 8, true, {true, 8, "2.1"},
                  record(true, 8, 8, true), AfterReply::Done, false},
        ApplyCase{"GrantAcknowledgedAtAHigherRevision", record(true, 8, 7, false), 8, true, {true, 11, "2.1"},
                  record(true, 11, 11, true), AfterReply::Done, false},
        ApplyCase{"WithdrawalAcknowledgedWhateverItsPolicyVersion", record(false, 10, 9, false), 10, false,
                  {false, 10, "other"}, record(false, 10, 10, true), AfterReply::Done, false},
        ApplyCase{"StaleRevisionWithdrawsTheGrant", record(true, 8, 7, false), 8, true, {false, 12, "2.1"},
                  reconfirm(record(false, 12, 12, true)), AfterReply::Done, true},
        ApplyCase{"GrantUnderAnotherPolicyVersionIsWithdrawn", record(true, 8, 7, false), 8, true,
                  {true, 9, "2.2"}, reconfirm(record(false, 9, 9, true)), AfterReply::Done, true},
        ApplyCase{"GrantRefusedAtALowerRevisionKeepsTheRevisionSent", record(true, 8, 7, false), 8, true,
                  {false, 5, "2.1"}, reconfirm(record(false, 8, 7, true)), AfterReply::Done, true},
        ApplyCase{"WithdrawalTheServerDoesNotHoldIsSentAgain", record(false, 10, 9, false), 10, false,
                  {true, 10, "2.1"}, record(false, 11, 10, false), AfterReply::SendAgain, false},
        ApplyCase{"WithdrawalAnsweredAtALowerRevisionIsSentAgain", record(false, 10, 9, false), 10, false,
                  {false, 4, "2.1"}, record(false, 10, 9, false), AfterReply::SendAgain, false},
        ApplyCase{"RecordChangedAfterSendingOnlyRaisesServerRevision", record(true, 9, 8, false), 8, true,
                  {false, 12, "2.1"}, record(true, 9, 12, false), AfterReply::Done, false},
        ApplyCase{"RecordGrantChangedAfterSending", record(false, 8, 7, false), 8, true, {true, 8, "2.1"},
                  record(false, 8, 8, false), AfterReply::Done, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With no stored record there is nothing to resend, so the answer is Done and nothing is written.
TEST_F(StoreFixture, ApplyWithoutARecordHasNothingToSend) {
  EXPECT_EQ(apply_consent_reply(telemetry, 3, true, {true, 3, "2.1"}, box), AfterReply::Done);
  EXPECT_FALSE(stored());
}

TEST_F(StoreFixture, ApplyWithAFailedPurgeSavesNothing) {
  put(record(true, 8, 7, false));
  break_outbox();
  EXPECT_FALSE(apply_consent_reply(telemetry, 8, true, {false, 12, "2.1"}, box));
  EXPECT_EQ(stored(), record(true, 8, 7, false));
}

// The withdrawal must be saved at a new revision before SendAgain; the unwritable key fails that
// save and its error is returned.
TEST_F(StoreFixture, ApplyWithAFailedSaveIsAStorageError) {
  put(record(false, 10, 9, false));
  key->writable = false;
  const auto applied = apply_consent_reply(telemetry, 10, false, {true, 10, "2.1"}, box);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), os_error_text(13));
}

}  // namespace
}  // namespace kvx::consent_sync
