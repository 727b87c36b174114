/*
 * Tests handle_pipe_request on a pipe server built over a temporary folder, a new service-event
 * channel, a telemetry-revoked flag and a recent-findings store that holds 256 entries. Each test
 * sends request text and compares the exact JSON reply; keys come out in alphabetical order and
 * "ok" is in every reply. Where a request has effects, the test also reads them: consent decisions
 * queued on the channel, the revoked flag, and lines written to feedback.jsonl in the server
 * folder. Every caller is built with an administrator flag and no user.
 */
#include "ipc/request_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "feedback/feedback.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace kvx::ipc {
namespace {

using service_cells::ConsentDecision;
using service_cells::Received;
using consent_store::ConsentScope;

class RequestHandler : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir, clock and channel exist before new_pipe_server
  // uses them.
  RequestHandler()
      : channel(service_cells::new_service_events()),
        server(new_pipe_server(dir.path(), channel.sender, service_cells::new_telemetry_revoked(),
                               observe::new_recent_findings(256, clock, 1), {})) {}

  std::string handle(std::string_view request, bool administrator = true) {
    // The caller carries no user, so only the administrator flag decides what it may do.
    return handle_pipe_request(request, server, Caller{administrator, std::nullopt});
  }
  std::string add_finding(std::string code) {
    // Returns the id the store gave the finding; feedback requests name findings by this id.
    return observe::push_recent_finding(server.recent_findings->data, std::move(code));
  }
  std::optional<ConsentDecision> next_decision() {
    // A default time point is already past, so this returns at once: a queued decision if there is
    // one, otherwise a non-message result.
    auto received = channel.receiver.receive_until(std::chrono::steady_clock::time_point{});
    if (received.kind != Received::Kind::Message) return std::nullopt;
    // The handler queues only consent decisions in these tests; std::get throws if another event
    // type arrives.
    return std::get<ConsentDecision>(*received.event);
  }
  // Reads the flag the handler sets when telemetry consent is withdrawn.
  bool revoked() const { return server.telemetry_revoked->load(); }

  test::TempDir dir;
  test::FakeClock clock;
  service_cells::ServiceEventChannel channel;
  PipeServer server;
};

TEST_F(RequestHandler, EnvelopeErrors) {
  struct Case {
    std::string request;
    const char* reply;
  };
  // Text that is not exactly one well-formed UTF-8 JSON value gives invalid_request. This includes
  // a byte-order mark, a second value after the first, and an embedded NUL. The NUL case is 23
  // bytes: 15 of JSON, the NUL and 7 of garbage. Valid JSON that is not an object with an exactly
  // matching string "op" gives unknown_op. Whitespace such as a carriage return inside the JSON is
  // accepted.
  const Case cases[] = {
      {"", R"({"error":"invalid_request","ok":false})"},
      {"not json", R"({"error":"invalid_request","ok":false})"},
      {"\xEF\xBB\xBF{\"op\":\"recent\"}", R"({"error":"invalid_request","ok":false})"},
      {R"({"op":"recent"} {})", R"({"error":"invalid_request","ok":false})"},
      // nlohmann would stop at the NUL and take what came before as the whole request.
      {std::string("{\"op\":\"recent\"}\0garbage", 23), R"({"error":"invalid_request","ok":false})"},
      {"{\"op\":\"rec\xff\"}", R"({"error":"invalid_request","ok":false})"},
      {"[]", R"({"error":"unknown_op","ok":false})"},
      {"{}", R"({"error":"unknown_op","ok":false})"},
      {R"("recent")", R"({"error":"unknown_op","ok":false})"},
      {R"({"op":5})", R"({"error":"unknown_op","ok":false})"},
      {R"({"op":null})", R"({"error":"unknown_op","ok":false})"},
      {R"({"op":"Load"})", R"({"error":"unknown_op","ok":false})"},
      {R"({"op":"recent "})", R"({"error":"unknown_op","ok":false})"},
      {"\r{\"op\"\r:\"recent\"}", R"({"findings":[],"ok":true})"},
  };
  // The request is streamed so a failing case shows which input it was.
  for (const auto& c : cases) EXPECT_EQ(handle(c.request), c.reply) << c.request;
}

TEST_F(RequestHandler, RecentListsTheNewestFiftyNewestFirst) {
  // Unknown fields are ignored, and an empty store gives an empty list.
  EXPECT_EQ(handle(R"({"op":"recent","extra":1})"), R"({"findings":[],"ok":true})");
  std::vector<std::string> ids;
  // 300 findings exceed the store's 256, but only the newest 50 are listed.
  for (int i = 0; i < 300; ++i) ids.push_back(add_finding("code" + std::to_string(i)));
  const auto reply = nlohmann::json::parse(handle(R"({"op":"recent"})"));
  ASSERT_EQ(reply["findings"].size(), 50u);
  // Newest first: entry 0 is finding 299, and entry 49 is 299 − 49 = 250.
  EXPECT_EQ(reply["findings"][0]["id"], ids[299]);
  EXPECT_EQ(reply["findings"][0]["code"], "code299");
  EXPECT_EQ(reply["findings"][49]["id"], ids[250]);
  EXPECT_EQ(reply["ok"], true);
}

// Every malformed consent request gets invalid_request even from a non-administrator. The
// arguments are therefore checked before the caller; otherwise grants would get forbidden.
// "granted" must be a boolean. "policy_version" must be a non-empty string of at most 32
// characters, not starting with "." or "-", and without "_", spaces or non-ASCII. "scope", when
// present, must be an exactly matching lower-case name.
TEST_F(RequestHandler, ConsentArgumentsAreCheckedBeforeTheCaller) {
  const char* refused[] = {
      R"({"op":"consent","policy_version":"2.1"})",
      R"({"op":"consent","granted":"true","policy_version":"2.1"})",
      R"({"op":"consent","granted":1,"policy_version":"2.1"})",
      R"({"op":"consent","granted":true})",
      R"({"op":"consent","granted":true,"policy_version":2.1})",
      R"({"op":"consent","granted":true,"policy_version":""})",
      R"({"op":"consent","granted":true,"policy_version":"123456789012345678901234567890123"})",
      R"({"op":"consent","granted":true,"policy_version":".1"})",
      R"({"op":"consent","granted":true,"policy_version":"-1"})",
      R"({"op":"consent","granted":true,"policy_version":"2_1"})",
      R"({"op":"consent","granted":true,"policy_version":"2 1"})",
      "{\"op\":\"consent\",\"granted\":true,\"policy_version\":\"2\xc3\xa9\"}",
      R"({"op":"consent","granted":true,"policy_version":"2.1","scope":"sharing"})",
      R"({"op":"consent","granted":true,"policy_version":"2.1","scope":null})",
      R"({"op":"consent","granted":true,"policy_version":"2.1","scope":3})",
      R"({"op":"consent","granted":true,"policy_version":"2.1","scope":"Telemetry"})",
  };
  for (const char* request : refused) {
    EXPECT_EQ(handle(request, false), R"({"error":"invalid_request","ok":false})") << request;
  }
  // Refused requests queue nothing and leave the revoked flag unset.
  EXPECT_FALSE(next_decision());
  EXPECT_FALSE(revoked());
}

TEST_F(RequestHandler, GrantNeedsAnAdministrator) {
  // Exactly 32 characters, one fewer than the refused 33-character version, so this is accepted.
  const char* grant = R"({"op":"consent","granted":true,"policy_version":"12345678901234567890123456789012"})";
  // Granting consent needs an administrator, and a refused grant queues nothing.
  EXPECT_EQ(handle(grant, false), R"({"error":"forbidden","ok":false})");
  EXPECT_FALSE(next_decision());
  EXPECT_EQ(handle(grant, true), R"({"ok":true})");
  // Without "scope" the decision applies to telemetry.
  EXPECT_EQ(next_decision(),
            (ConsentDecision{"12345678901234567890123456789012", ConsentScope::Telemetry, true}));
  // A grant never sets the revoked flag.
  EXPECT_FALSE(revoked());
}

// Withdrawals are accepted from non-administrators. Only a telemetry withdrawal sets the revoked
// flag, and it does so as soon as the reply is given, before the loop stores the decision.
TEST_F(RequestHandler, WithdrawalsComeFromAnyCaller) {
  EXPECT_EQ(handle(R"({"op":"consent","granted":false,"policy_version":"2.1","scope":"network_probe"})", false),
            R"({"ok":true})");
  // Withdrawing a scope other than telemetry leaves the flag unset.
  EXPECT_FALSE(revoked());
  EXPECT_EQ(next_decision(), (ConsentDecision{"2.1", ConsentScope::NetworkProbe, false}));
  EXPECT_EQ(handle(R"({"op":"consent","granted":false,"policy_version":"2.1+b-3"})", false), R"({"ok":true})");
  EXPECT_TRUE(revoked());
  EXPECT_EQ(next_decision(), (ConsentDecision{"2.1+b-3", ConsentScope::Telemetry, false}));
  EXPECT_EQ(handle(R"({"op":"consent","granted":true,"policy_version":"3","scope":"collective_learning"})"),
            R"({"ok":true})");
  EXPECT_EQ(next_decision(), (ConsentDecision{"3", ConsentScope::CollectiveLearning, true}));
}

TEST_F(RequestHandler, ConsentIsUnavailableOnceTheLoopIsGone) {
  { auto gone = std::move(channel.receiver); }
  // With no receiver the decision cannot be queued, and the reply is unavailable.
  EXPECT_EQ(handle(R"({"op":"consent","granted":false,"policy_version":"2"})"), R"({"error":"unavailable","ok":false})");
  // The flag is set even though the send failed, so it is set whatever the send's outcome.
  EXPECT_TRUE(revoked());
}

// Fields are checked in this order. A missing or wrong-case verdict, or a non-string id, gives
// invalid_request. An unknown id gives unknown_finding. A finding whose code contains a space
// gives invalid_request, so codes are checked after the lookup. A second verdict for the same
// finding gives already_recorded.
TEST_F(RequestHandler, FeedbackChecksInOrder) {
  const auto id = add_finding("gpu_saturated");
  const auto odd = add_finding("bad code");
  struct Case {
    std::string request;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"op":"feedback","id":")" + id + R"("})", R"({"error":"invalid_request","ok":false})"},
      {R"({"op":"feedback","id":")" + id + R"(","verdict":"Helpful"})", R"({"error":"invalid_request","ok":false})"},
      {R"({"op":"feedback","id":7,"verdict":"helpful"})", R"({"error":"invalid_request","ok":false})"},
      {R"({"op":"feedback","id":"no such id!","verdict":"helpful"})", R"({"error":"unknown_finding","ok":false})"},
      {R"({"op":"feedback","id":")" + odd + R"(","verdict":"helpful"})", R"({"error":"invalid_request","ok":false})"},
      {R"({"op":"feedback","id":")" + id + R"(","verdict":"helpful"})", R"({"ok":true})"},
      {R"({"op":"feedback","id":")" + id + R"(","verdict":"reverted"})", R"({"error":"already_recorded","ok":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(handle(c.request), c.reply) << c.request;
  // Only the one accepted verdict is written, and the line carries the finding's code from the
  // store.
  EXPECT_EQ(test::read_file(dir / "feedback.jsonl"),
            R"({"code":"gpu_saturated","id":")" + id + R"(","verdict":"helpful"})" "\n");
}

TEST_F(RequestHandler, FeedbackThatCannotBeWrittenIsStorageUnavailable) {
  const auto id = add_finding("overheating");
  // The handler does not create a missing folder, so the write fails.
  server.feedback_path = dir / "missing" / "feedback.jsonl";
  EXPECT_EQ(handle(R"({"op":"feedback","id":")" + id + R"(","verdict":"not_helpful"})"),
            R"({"error":"storage_unavailable","ok":false})");
}

// Error replies hold only "error" and "ok": false, with keys sorted.
TEST(ErrorReply, Form) { EXPECT_EQ(build_error_reply("invalid_request"), R"({"error":"invalid_request","ok":false})"); }

}  // namespace
}  // namespace kvx::ipc
