/*
 * Tests the consent exchange with the server through a scripted backend from ExchangeFixture. A
 * sync makes a signed GET for the scope's record, compares it with the local record, and may POST
 * the local decision above the server's revision. Parameter tables fix the outcome for each
 * failing fetch answer and how each POST answer is classified. Other tests cover the
 * policy-version downgrade, stale_revision, the three-post limit, the once-per-run fetch, a
 * decision that waits to be stored, and a scope that never reaches the server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "consent/consent_decisions.h"
#include "consent_sync/consent_sync.h"
#include "consent_sync_fixture.h"
#include "openssl_support/openssl_check.h"

namespace kvx::consent_sync {
namespace {

using ::testing::ElementsAre;
using test::ScriptedAnswer;

// Keeps the order in which headers were sent, so ElementsAre also checks their order.
std::vector<std::string> header_names(const test::RecordedRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  return names;
}

ScriptedAnswer plain_answer(int status, std::string body = "",
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  return {.status = status, .headers = std::move(headers), .body = std::move(body)};
}

ScriptedAnswer json_answer(const std::string& body, int status = 200) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body};
}

// Extends ExchangeFixture with a helper that scripts the consent path's answers and another that
// reads back the revision of each POST.
class ConsentExchange : public ExchangeFixture {
 protected:
  // The fetch answer, then one answer per POST.
  void script(std::vector<ScriptedAnswer> answers) {
    // Answers are served in the given order to successive requests on the consent path.
    backend.script_sequence(std::string(kConsentPath), std::move(answers));
  }
  std::vector<std::uint64_t> posted_revisions() const {
    std::vector<std::uint64_t> revisions;
    // Parses each POST body in order; a body without a numeric revision would throw.
    for (const auto& post : requests_with("POST")) {
      revisions.push_back(nlohmann::json::parse(post.body)["revision"].get<std::uint64_t>());
    }
    return revisions;
  }
};

// The fetch carries the scope only in the query, sends headers in a fixed order, and has no body.
TEST_F(ConsentExchange, FetchIsASignedGetOfThePathWithTheScopeInTheQuery) {
  script({json_answer(reply_json(true, 3))});
  ASSERT_EQ(sync_consent(collective, box, link), SyncOutcome::Synced);

  const auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& get = requests[0];
  EXPECT_THAT(get.raw, ::testing::StartsWith("GET /v1/devices/consent?scope=collective_learning HTTP/1.1\r\n"));
  EXPECT_THAT(header_names(get), ElementsAre("Host", "X-KVX-Device-Certificate", "X-KVX-Timestamp", "X-KVX-Signature"));
  EXPECT_EQ(get.body, "");
  // Only the path is signed, with the hash of the empty body.
  const auto canonical = server_link::canonical_text("GET", "/v1/devices/consent", "", *get.header("X-KVX-Timestamp"));
  EXPECT_TRUE(test::openssl::verify_p256_der(signer.key().public_key(), canonical,
                                             test::openssl::unbase64(*get.header("X-KVX-Signature"))));
  // No record: nothing saved, nothing posted, and no second fetch in this run.
  EXPECT_TRUE(collective.synced_this_run);
  // A server answer of granted at revision 3 with no local record leaves no file.
  EXPECT_FALSE(std::filesystem::exists(collective.path));
  // The per-run flag stops a second fetch.
  ASSERT_EQ(sync_consent(collective, box, link), SyncOutcome::Synced);
  EXPECT_EQ(backend.requests().size(), 1u);
}

struct FetchFailure {
  const char* name;
  ScriptedAnswer answer;
  SyncOutcome outcome;
};

class FailedFetch : public ConsentExchange, public ::testing::WithParamInterface<FetchFailure> {};

// Any failed fetch leaves the stored record alone, leaves the flag unset, and makes only the one
// GET.
TEST_P(FailedFetch, SavesNothingAndPostsNothing) {
  put(record(true, 3, 2, false));
  script({GetParam().answer});
  EXPECT_EQ(sync_consent(telemetry, box, link), GetParam().outcome);
  EXPECT_EQ(stored(), record(true, 3, 2, false));
  EXPECT_FALSE(telemetry.synced_this_run);
  EXPECT_EQ(backend.requests().size(), 1u);
}

// 429 and 503 count as unreachable, as do bodies that are not JSON objects or whose revision is
// not a non-negative integer within 64 bits. 401, 403, 404 and 500 count as refused.
INSTANTIATE_TEST_SUITE_P(
    Table, FailedFetch,
    ::testing::Values(
        FetchFailure{"Overloaded503", plain_answer(503, "", {{"Retry-After", "5"}}), SyncOutcome::ServerUnreachable},
        FetchFailure{"TooMany429", plain_answer(429), SyncOutcome::ServerUnreachable},
        FetchFailure{"NotJson", plain_answer(200, "granted"), SyncOutcome::ServerUnreachable},
        FetchFailure{"NotAnObject", json_answer("[true,3]"), SyncOutcome::ServerUnreachable},
        FetchFailure{"NoGranted", json_answer(R"({"revision":3})"), SyncOutcome::ServerUnreachable},
        FetchFailure{"FractionalRevision", json_answer(R"({"granted":true,"revision":3.0})"),
                     SyncOutcome::ServerUnreachable},
        FetchFailure{"NegativeRevision", json_answer(R"({"granted":true,"revision":-1})"),
                     SyncOutcome::ServerUnreachable},
        FetchFailure{"RevisionBeyond64Bits", json_answer(R"({"granted":true,"revision":18446744073709551616})"),
                     SyncOutcome::ServerUnreachable},
        FetchFailure{"Unauthenticated401", json_answer(R"({"error":{"code":"bad_signature"}})", 401),
                     SyncOutcome::ServerRefused},
        FetchFailure{"Forbidden403", plain_answer(403), SyncOutcome::ServerRefused},
        FetchFailure{"NotFound404", plain_answer(404), SyncOutcome::ServerRefused},
        FetchFailure{"ServerError500", plain_answer(500), SyncOutcome::ServerRefused}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConsentExchange, NoAnswerIsUnreachable) {
  put(record(true, 3, 2, false));
  // Port 1 on the loopback address, where the test expects no answer at all.
  server_link::ServerLink closed{"https://127.0.0.1:1", signer, std::string(kCertificate), clock};
  EXPECT_EQ(sync_consent(telemetry, box, closed), SyncOutcome::ServerUnreachable);
  EXPECT_FALSE(telemetry.synced_this_run);
  EXPECT_EQ(outcome_text(SyncOutcome::ServerUnreachable), "server_unreachable");
  EXPECT_EQ(outcome_text(SyncOutcome::ServerRefused), "server_refused");
}

// The local withdrawal at revision 6 is posted at 10, one above the fetched 9. The body has sorted
// keys with the scope added and none of the local-only fields. The reply then makes the record
// revision 10 with server revision 10.
TEST_F(ConsentExchange, UnacknowledgedWithdrawalIsSentAboveTheFetchedRevision) {
  put(record(false, 6, 4, false));
  script({json_answer(reply_json(true, 9)), json_answer(reply_json(false, 10))});
  ASSERT_EQ(sync_consent(telemetry, box, link), SyncOutcome::Synced);

  const auto posts = requests_with("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/v1/devices/consent");
  EXPECT_EQ(posts[0].body, R"({"decided_at":"2026-03-02T09:15:00Z","granted":false,"policy_version":"2.1",)"
                           R"("revision":10,"scope":"telemetry"})");
  EXPECT_THAT(header_names(posts[0]), ElementsAre("Host", "Content-Type", "X-KVX-Device-Certificate",
                                                  "X-KVX-Timestamp", "X-KVX-Signature", "Content-Length"));
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  EXPECT_EQ(stored(), record(false, 10, 10, true));
}

// The grant at 3 is posted at 8, one above the fetched 7.
TEST_F(ConsentExchange, UnacknowledgedGrantIsSentAboveTheFetchedRevision) {
  put(record(true, 3, 2, false));
  script({json_answer(reply_json(false, 7)), json_answer(reply_json(true, 8))});
  ASSERT_EQ(sync_consent(telemetry, box, link), SyncOutcome::Synced);
  EXPECT_THAT(posted_revisions(), ElementsAre(8u));
  EXPECT_EQ(stored(), record(true, 8, 8, true));
}

// An acknowledged record is posted again when the server's state differs: fetched grant at 7,
// withdrawal posted at 8.
TEST_F(ConsentExchange, AcknowledgedWithdrawalTheServerDisagreesWithIsSentAgain) {
  put(record(false, 5, 4, true), ConsentScope::CollectiveLearning);
  script({json_answer(reply_json(true, 7)), json_answer(reply_json(false, 8))});
  ASSERT_EQ(sync_consent(collective, box, link), SyncOutcome::Synced);
  EXPECT_THAT(posted_revisions(), ElementsAre(8u));
  EXPECT_EQ(stored(ConsentScope::CollectiveLearning), record(false, 8, 8, true));
}

// A server grant under policy 2.2, against the local 2.1, turns the local record into a withdrawal
// needing reconfirmation, with server revision 9. The outbox is emptied and nothing is posted.
TEST_F(ConsentExchange, GrantUnderAnotherPolicyVersionBecomesAWithdrawalAndEmptiesTheOutbox) {
  put(record(true, 5, 4, true));
  fill_outbox();
  script({json_answer(reply_json(true, 9, "2.2"))});
  ASSERT_EQ(sync_consent(telemetry, box, link), SyncOutcome::Synced);
  auto withdrawn = record(false, 5, 9, true);
  withdrawn.needs_reconfirm = true;
  EXPECT_EQ(stored(), withdrawn);
  EXPECT_EQ(outbox_files(), 0u);
  EXPECT_TRUE(requests_with("POST").empty());
}

TEST_F(ConsentExchange, FetchWithoutPolicyVersionDowngradesAGrantWithOne) {
  put(record(true, 5, 4, true));
  // Here policy_version is a number, not a string, and is treated as absent, so the local grant is
  // downgraded.
  script({json_answer(R"({"granted":true,"revision":5,"policy_version":7})")});
  ASSERT_EQ(sync_consent(telemetry, box, link), SyncOutcome::Synced);
  EXPECT_TRUE(stored()->needs_reconfirm);
  EXPECT_FALSE(stored()->granted);
}

// Fetched grant at 5: the local 6 is already above it and is posted as is. Replies of grant at 20
// and 30 give posts at 21 and 31. After the third post the reply at 40 is only recorded, leaving
// revision 41 (40 + 1), server revision 40, still not acknowledged.
TEST_F(ConsentExchange, WithdrawalTheServerKeepsRefusingIsPostedThreeTimes) {
  put(record(false, 6, 5, false));
  script({json_answer(reply_json(true, 5)), json_answer(reply_json(true, 20)), json_answer(reply_json(true, 30)),
          json_answer(reply_json(true, 40))});
  ASSERT_EQ(sync_consent(telemetry, box, link), SyncOutcome::Synced);
  // Each one above the server's latest revision.
  EXPECT_THAT(posted_revisions(), ElementsAre(6u, 21u, 31u));
  EXPECT_EQ(stored(), record(false, 41, 40, false));
}

// A 409 stale_revision carrying an effective withdrawal at 12 is taken as the server's state. It
// is stored needing reconfirmation, the outbox is emptied, and there is no second post.
TEST_F(ConsentExchange, StaleRevisionTakesTheServersEffectiveState) {
  put(record(true, 8, 7, false));
  fill_outbox();
  script({json_answer(reply_json(true, 7)),
          json_answer(R"({"error":{"code":"stale_revision"},"effective":)" + reply_json(false, 12) + "}", 409)});
  ASSERT_EQ(sync_consent(telemetry, box, link), SyncOutcome::Synced);
  auto withdrawn = record(false, 12, 12, true);
  withdrawn.needs_reconfirm = true;
  EXPECT_EQ(stored(), withdrawn);
  EXPECT_EQ(outbox_files(), 0u);
  EXPECT_EQ(requests_with("POST").size(), 1u);
}

struct PostFailure {
  const char* name;
  ScriptedAnswer answer;
};

class FailedPost : public ConsentExchange, public ::testing::WithParamInterface<PostFailure> {};

// Any failed POST ends the sync after one attempt, leaves the record as it was, and still counts
// as Synced.
TEST_P(FailedPost, EndsTheAttemptsAndStillCountsAsSynced) {
  put(record(true, 3, 2, false));
  script({json_answer(reply_json(false, 2)), GetParam().answer, json_answer(reply_json(true, 3))});
  ASSERT_EQ(sync_consent(telemetry, box, link), SyncOutcome::Synced);
  EXPECT_EQ(requests_with("POST").size(), 1u);
  EXPECT_EQ(stored(), record(true, 3, 2, false));
  EXPECT_TRUE(telemetry.synced_this_run);
  // The next cycle sends the decision again without a fetch.
  ASSERT_EQ(sync_consent(telemetry, box, link), SyncOutcome::Synced);
  EXPECT_EQ(requests_with("GET").size(), 1u);
  EXPECT_EQ(stored(), record(true, 3, 3, true));
}

// Waits, refusals, a 409 without effective, and success answers that are not JSON or lack
// policy_version.
INSTANTIATE_TEST_SUITE_P(
    Table, FailedPost,
    ::testing::Values(PostFailure{"Overloaded503", plain_answer(503, "", {{"Retry-After", "1"}})},
                      PostFailure{"TooMany429", plain_answer(429)},
                      PostFailure{"Refused403", json_answer(R"({"error":{"code":"device_revoked"}})", 403)},
                      PostFailure{"ServerError500", plain_answer(500, "oops")},
                      PostFailure{"StaleRevisionWithoutEffective", json_answer(R"({"error":{"code":"stale_revision"}})", 409)},
                      PostFailure{"SuccessWithoutPolicyVersion", json_answer(R"({"granted":true,"revision":3})")},
                      PostFailure{"SuccessNotJson", plain_answer(200, "ok")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConsentExchange, DecisionTakenBeforeTheFirstSyncIsSentWithoutAFetch) {
  // A decision recorded before any sync is posted directly, and the only scripted answer serves
  // that POST.
  const auto decided = consent::record_consent_decision(telemetry, true, "2.1", 1772442900, box);
  ASSERT_TRUE(decided) << decided.error();
  script({json_answer(reply_json(true, 1))});
  ASSERT_EQ(sync_consent(telemetry, box, link), SyncOutcome::Synced);
  EXPECT_TRUE(requests_with("GET").empty());
  EXPECT_EQ(stored(), record(true, 1, 1, true));
}

// A grant taken on a full data disk, after the run's fetch found no record: the grant waits to be
// stored, and no sync runs until it is, so the server never hears of it as a withdrawal. Once
// stored, the grant itself is sent with the revision it took.
TEST_F(ConsentExchange, NoSyncRunsWhileADecisionWaitsToBeStored) {
  for (auto scope : {ConsentScope::Telemetry, ConsentScope::CollectiveLearning}) {
    auto& store = store_of(scope);
    SCOPED_TRACE(std::string(consent_store::scope_text(scope)));
    // The fetch finds no decision and sets the run flag, so the later decision is taken after a
    // fetch.
    script({json_answer(R"({"granted":false,"revision":0})")});
    ASSERT_EQ(sync_consent(store, box, link), SyncOutcome::Synced);
    const auto before = backend.requests().size();
    auto full = store.path;
    // replace_extension changes full itself, so full now names the blocked temp path that is
    // removed later.
    std::filesystem::create_directories(full.replace_extension("tmp") / "full");
    ASSERT_FALSE(consent::record_consent_decision(store, true, "2.1", 1772442900, box));

    script({json_answer(reply_json(false, 1))});
    // With the flag both set and cleared, sync refuses with kRecordNotStored and sends nothing.
    for (bool fetch : {false, true}) {
      store.synced_this_run = !fetch;
      const auto synced = sync_consent(store, box, link);
      ASSERT_FALSE(synced);
      EXPECT_EQ(synced.error(), kRecordNotStored);
    }
    EXPECT_EQ(backend.requests().size(), before);
    // The waiting grant is at revision 1 over server revision 0, not acknowledged.
    EXPECT_EQ(consent_store::waiting_consent_record(store), record(true, 1, 0, false));

    std::filesystem::remove_all(full);
    ASSERT_TRUE(consent::store_waiting_decision(store, box));
    script({json_answer(reply_json(true, 1))});
    // Only one request follows, the POST of the grant with revision 1.
    ASSERT_EQ(sync_consent(store, box, link), SyncOutcome::Synced);
    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().body, R"({"decided_at":"2026-03-02T09:15:00Z","granted":true,"policy_version":"2.1",)"
                                    R"("revision":1,"scope":")" +
                                        std::string(consent_store::scope_text(scope)) + R"("})");
    EXPECT_EQ(stored(scope), record(true, 1, 1, true));
  }
}

// The outbox cannot be written, so the sync fails and the stored record keeps its old values.
TEST_F(ConsentExchange, StorageErrorEndsTheSync) {
  put(record(true, 8, 7, false));
  break_outbox();
  script({json_answer(reply_json(true, 7)), json_answer(reply_json(false, 12))});
  EXPECT_FALSE(sync_consent(telemetry, box, link));
  EXPECT_EQ(stored(), record(true, 8, 7, false));
}

// A network_probe record makes no request at all yet still reports Synced.
TEST_F(ConsentExchange, NetworkProbeStaysOnTheComputer) {
  auto probe = consent_store::make_consent_store(dir.path(), ConsentScope::NetworkProbe, key, clock);
  ASSERT_TRUE(consent_store::save_consent_record(probe, record(true, 1, 0, false)));
  script({json_answer(reply_json(true, 1))});
  EXPECT_EQ(sync_consent(probe, box, link), SyncOutcome::Synced);
  EXPECT_TRUE(backend.requests().empty());
}

struct PostAnswerCase {
  const char* name;
  ScriptedAnswer answer;
  Result<PostAnswer> expected;
};

class PostAnswers : public ConsentExchange, public ::testing::WithParamInterface<PostAnswerCase> {};

// Classifies a single scripted answer without any fetch.
TEST_P(PostAnswers, AreReadAsTheTableSays) {
  script({GetParam().answer});
  EXPECT_EQ(post_consent_decision(link, ConsentScope::Telemetry, record(true, 8, 7, false)), GetParam().expected);
}

const std::string kMalformed(server_link::kMalformedResponse);

// A JSON reply with policy_version is a reply, even with a 302 status. Without it, or when the
// body is not JSON, the answer is malformed. 429 and 503 are waits. A 409 stale_revision yields
// its effective state, or is malformed when that state is incomplete. Any other error is a refusal
// with the error code, or an empty code when there is no JSON or the code is not a string.
INSTANTIATE_TEST_SUITE_P(
    Table, PostAnswers,
    ::testing::Values(
        PostAnswerCase{"Success", json_answer(reply_json(true, 8)), PostAnswer{ConsentReply{true, 8, "2.1"}}},
        PostAnswerCase{"RedirectWithJsonIsAnAnswer", json_answer(reply_json(true, 8), 302),
                       PostAnswer{ConsentReply{true, 8, "2.1"}}},
        PostAnswerCase{"SuccessNotJson", plain_answer(200, "yes"), fail(kMalformed)},
        PostAnswerCase{"SuccessWithoutPolicyVersion", json_answer(R"({"granted":true,"revision":8})"),
                       fail(kMalformed)},
        PostAnswerCase{"Wait429", plain_answer(429, "", {{"Retry-After", "30"}}), PostAnswer{ConsentWait{429}}},
        PostAnswerCase{"Wait503", plain_answer(503), PostAnswer{ConsentWait{503}}},
        PostAnswerCase{"StaleRevision",
                       json_answer(R"({"error":{"code":"stale_revision"},"effective":)" + reply_json(false, 12) + "}",
                                   409),
                       PostAnswer{ConsentReply{false, 12, "2.1"}}},
        PostAnswerCase{"StaleRevisionWithMalformedEffective",
                       json_answer(R"({"error":{"code":"stale_revision"},"effective":{"granted":false}})", 409),
                       fail(kMalformed)},
        PostAnswerCase{"ConflictWithAnotherCode", json_answer(R"({"error":{"code":"busy"},"effective":{}})", 409),
                       PostAnswer{ConsentRefusal{409, "busy"}}},
        PostAnswerCase{"StaleRevisionCodeUnder400", json_answer(R"({"error":{"code":"stale_revision"}})", 400),
                       PostAnswer{ConsentRefusal{400, "stale_revision"}}},
        PostAnswerCase{"RefusalWithoutJson", plain_answer(403, "<html>"), PostAnswer{ConsentRefusal{403, ""}}},
        PostAnswerCase{"RefusalWithANonStringCode", json_answer(R"({"error":{"code":7}})", 401),
                       PostAnswer{ConsentRefusal{401, ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConsentExchange, PostWithoutAnAnswerIsTheTransportError) {
  server_link::ServerLink closed{"https://127.0.0.1:1", signer, std::string(kCertificate), clock};
  // With no answer, the error is the transport error with a "transport: " prefix.
  const auto answer = post_consent_decision(closed, ConsentScope::Telemetry, record(true, 8, 7, false));
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error(), ::testing::StartsWith("transport: "));
}

}  // namespace
}  // namespace kvx::consent_sync
