// Every answer to a batch upload and what the cycle does with the file, the failure count and the
// consent flag.
#include <gmock/gmock.h>

#include "common/text.h"
#include "delivery/upload_answer.h"
#include "delivery_fixture.h"

namespace kvx::delivery {
namespace {

using outbox::SendOutcome;
using outbox::SendStop;

// The cases pin the rule. Surrounding whitespace is trimmed, at most one leading plus is accepted,
// and the rest must be decimal digits that fit in 64 bits. Anything else gives 60, including an
// absent header, an HTTP date, empty text, a bare or doubled plus, a minus or a unit suffix. For
// example "18446744073709551615" gives UINT64_MAX, and one more falls to 60 instead of wrapping.
TEST(RetryAfter, DecimalSecondsTrimmedWithOnePlusElseSixty) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint64_t seconds;
  };
  const Case cases[] = {
      {"120", 120},
      {"+5", 5},
      {" 7\t", 7},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 60},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 60},
      {"", 60},
      {"+", 60},
      {"++5", 60},
      {"-5", 60},
      {"5s", 60},
      {std::nullopt, 60},
  };
  // The streamed value names the failing case, and an absent header prints as "(absent)".
  for (const auto& c : cases) EXPECT_EQ(retry_after_seconds(c.value), c.seconds) << c.value.value_or("(absent)");
}

// The argument is the number of failures before this one. The base is 30 doubled that many times
// and capped at 3600: n = 6 gives 1920, and n = 7 would give 3840, so it gives 3600.
TEST(Backoff, DoublesFromThirtyUpToAnHour) {
  const std::uint64_t bases[] = {30, 60, 120, 240, 480, 960, 1920, 3600, 3600};
  for (std::uint32_t n = 0; n < std::size(bases); ++n) EXPECT_EQ(backoff_base_seconds(n), bases[n]) << n;
  // The cap also holds for the largest possible count, so a huge n must not overflow into a small
  // wait.
  EXPECT_EQ(backoff_base_seconds(UINT32_MAX), 3600u);
}

// One pending file, three failures in a row before the cycle.
struct Case {
  const char* name;
  int status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string outcome;  // the result's text, or "wait <base>"
  bool file_stays;
  // The failure count after the cycle, which starts each case at 3.
  std::uint32_t failures_after;
  // When true, the cycle must have cleared telemetry.synced_this_run, so consent is fetched again.
  bool consent_fetched_again = false;
};

// How the table reads. Any 2xx, and a 302 with a JSON body, delete the file and reset the count to
// 0. A 302 without JSON counts as a failure: the count goes from 3 to 4 and the wait is
// backoff_base_seconds(3) = 240. A 401, or a 403 with consent_required, keeps both the file and
// the count. Other 4xx answers drop the file and leave the count at 3. A 429 or 503 keeps the
// file, resets the count and waits Retry-After clamped to 1..3600. Other 5xx answers are failures,
// even with a consent_required body.
TEST_F(DeliveryFixture, EveryAnswerHasItsRule) {
  const std::string html = "<html>moved</html>";
  const Case cases[] = {
      {"201", 201, R"({"accepted":true})", {}, "Sent(Empty)", false, 0},
      {"200 duplicate", 200, R"({"duplicate":true})", {}, "Sent(Empty)", false, 0},
      {"302 with JSON", 302, R"({"moved":true})", {{"Location", "/elsewhere"}}, "Sent(Empty)", false, 0},
      {"302 empty", 302, "", {{"Location", "/elsewhere"}}, "wait 240", true, 4},
      {"302 HTML", 302, html, {}, "wait 240", true, 4},
      {"401", 401, R"({"error":{"code":"bad_signature"}})", {}, "Sent(Unauthenticated)", true, 3},
      {"403 consent_required", 403, R"({"error":{"code":"consent_required"}})", {}, "Sent(ConsentRequired)", true, 3,
       true},
      {"403 other code", 403, R"({"error":{"code":"device_blocked"}})", {}, "Sent(Empty)", false, 3},
      {"403 no code", 403, "forbidden", {}, "Sent(Empty)", false, 3},
      {"400", 400, "", {}, "Sent(Empty)", false, 3},
      {"408", 408, "", {}, "Sent(Empty)", false, 3},
      {"409", 409, "", {}, "Sent(Empty)", false, 3},
      {"413", 413, "", {}, "Sent(Empty)", false, 3},
      {"422", 422, "", {}, "Sent(Empty)", false, 3},
      {"429 120", 429, "", {{"Retry-After", "120"}}, "wait 120", true, 0},
      {"503 +5", 503, "", {{"Retry-After", "+5"}}, "wait 5", true, 0},
      {"503 date", 503, "", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, "wait 60", true, 0},
      {"503 absent", 503, "", {}, "wait 60", true, 0},
      {"503 zero", 503, "", {{"Retry-After", "0"}}, "wait 1", true, 0},
      {"503 huge", 503, "", {{"Retry-After", "99999"}}, "wait 3600", true, 0},
      {"503 beyond 64 bits", 503, "", {{"Retry-After", "99999999999999999999"}}, "wait 60", true, 0},
      {"500", 500, "", {}, "wait 240", true, 4},
      {"502", 502, R"({"error":{"code":"consent_required"}})", {}, "wait 240", true, 4},
      {"504", 504, "", {}, "wait 240", true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh outbox with three failures on record, so failures_after shows
    // whether the answer reset, kept or raised the count.
    std::filesystem::remove_all(outbox.folder);
    outbox = *outbox::open_outbox(dir.path());
    outbox.failure_count = 3;
    // Set before the cycle so that only an answer asking for consent can clear it.
    telemetry.synced_this_run = true;
    // The returned stem is what stems_left is checked for after the cycle.
    const std::string stem = pending(R"({"n":1})");
    backend.script("/v1/telemetry/batches", {.status = c.status, .headers = c.headers, .body = c.body});
    const auto result = cycle();
    ASSERT_TRUE(result) << result.error();
    if (c.outcome.starts_with("wait ")) {
      // The number after "wait " is the expected base in seconds; for example "wait 240" passes
      // 240.
      EXPECT_TRUE(waits_about(result, std::stoull(c.outcome.substr(5))));
    } else {
      EXPECT_EQ(outbox::send_outcome_text(*result), c.outcome);
    }
    EXPECT_EQ(stems_left().contains(stem), c.file_stays);
    EXPECT_EQ(outbox.failure_count, c.failures_after);
    EXPECT_EQ(telemetry.synced_this_run, !c.consent_fetched_again);
  }
}

// Three cycles without an answer wait 30, 60 and 120 s; the eighth failure in a row and every
// later one an hour; an accepted file starts again from 30 s; the count stays at its maximum.
TEST_F(DeliveryFixture, FailuresBackOffAndAnAcceptedFileResets) {
  // A queued file gives each cycle a batch to send, and so a failure to count.
  pending(R"({"n":1})");
  telemetry.synced_this_run = true;
  // Consent stays synced, so only the batch requests go to the closed port.
  link.base_url = "https://127.0.0.1:9";
  // The expected waits are backoff_base_seconds(0) through (8). Each unanswered send adds one
  // failure, so the eighth and ninth cycles both wait the cap.
  for (const std::uint64_t base : {30, 60, 120, 240, 480, 960, 1920, 3600, 3600}) {
    EXPECT_TRUE(waits_about(cycle(), base));
    clock.advance(std::chrono::seconds(1));
  }
  // Nine unanswered cycles leave nine failures on record.
  EXPECT_EQ(outbox.failure_count, 9u);

  link.base_url = backend.base_url();
  answer_batches(201);
  pending(R"({"n":2})");
  pending(R"({"n":3})", 30);
  // One accepted cycle resets the count to zero.
  EXPECT_EQ(outbox::send_outcome_text(*cycle()), "Sent(Empty)");
  EXPECT_EQ(outbox.failure_count, 0u);
  pending(R"({"n":4})");
  answer_batches(500);
  // With the count back at 0, the next failure waits the first base of 30 s again.
  EXPECT_TRUE(waits_about(cycle(), 30));

  // At the largest count, a failure waits the cap and the count stays put instead of wrapping to
  // zero.
  outbox.failure_count = UINT32_MAX;
  EXPECT_TRUE(waits_about(cycle(), 3600));
  EXPECT_EQ(outbox.failure_count, UINT32_MAX);
}

TEST_F(DeliveryFixture, PostCarriesTheKeyAndSignedHeadersInOrder) {
  answer_batches(201);
  const std::string record = R"({"schema_version":1,"n":1})";
  const auto result = cycle(record);
  ASSERT_TRUE(result) << result.error();
  const auto posts = batch_requests();
  ASSERT_EQ(posts.size(), 1u);
  const auto& post = posts[0];
  EXPECT_EQ(post.method, "POST");
  std::vector<std::string> names;
  for (const auto& [name, value] : post.headers) names.push_back(name);
  // The exact order: Host first, Content-Length last, and the three device-signing headers after
  // the content type and idempotency key.
  EXPECT_THAT(names, ::testing::ElementsAre("Host", "Content-Type", "Idempotency-Key", "X-KVX-Device-Certificate",
                                            "X-KVX-Timestamp", "X-KVX-Signature", "Content-Length"));
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  const auto t = static_cast<unsigned __int128>(clock.unix_nanoseconds());
  // The idempotency key is the batch stem, derived from the clock's nanosecond time and the record
  // text. This is the same stem that names the pending file.
  EXPECT_EQ(post.header("Idempotency-Key"), outbox::batch_stem(t, record));
  EXPECT_EQ(post.body, record);
  // A 201 answer leaves no file behind.
  EXPECT_TRUE(stems_left().empty());
}

}  // namespace
}  // namespace kvx::delivery
