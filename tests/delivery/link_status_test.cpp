// What a cycle's result does to the link status, the loop's timers and uplink.log.
#include <gmock/gmock.h>

#include "common/time_text.h"
#include "delivery/delivery_cycle.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace kvx::delivery {
namespace {

using outbox::SendOutcome;
using outbox::SendStop;
using namespace std::chrono_literals;

// Each test gets a temporary logs folder and a fake clock. update resets status, next_delivery and
// retry before every call, so loop cases do not leak into one another.
struct LinkStatusFixture : ::testing::Test {
  LinkStatusFixture() { std::filesystem::create_directories(logs); }

  // Runs the update from a status that already has a contact and a delivery.
  void update(const CycleResult& result, bool carried = false) {
    status.data = {.last_contact = "before", .last_delivery = "before", .state = "", .delivered = 2};
    // Starts the next delivery 300 s ahead, so a test can see whether a result moved it.
    next_delivery = clock.monotonic() + 300s;
    retry.reset();
    update_link_status(result, carried, {next_delivery, retry}, status, logs, clock);
  }
  // Returns the text between the second-last and the last newline, which is the newest line. With
  // only one line, rfind gives npos, and npos + 1 wraps to 0, so the first line is returned.
  std::string last_line() {
    const auto text = test::read_file(logs / "uplink.log");
    const auto end = text.rfind('\n');
    return text.substr(text.rfind('\n', end - 1) + 1, end - text.rfind('\n', end - 1) - 1);
  }

  test::TempDir dir;
  std::filesystem::path logs = dir / "logs";
  test::FakeClock clock;
  service_cells::LinkStatus status;
  platform::Instant next_delivery;
  std::optional<platform::Instant> retry;
};

// Every failure case is passed with carried true, yet last_contact and delivered stay unchanged.
// Only Sent(Empty) records a contact, and only with carried true does it also set last_delivery
// and add one to delivered.
TEST_F(LinkStatusFixture, StateAndLineByResult) {
  struct Case {
    CycleResult result;
    const char* state;
    const char* line;
  };
  const Case cases[] = {
      {SendOutcome::sent(SendStop::wait_for({37, 500'000'000})), "waiting", "Ok(Sent(Wait(37.5s)))"},
      {SendOutcome::sent(SendStop::unauthenticated()), "refused", "Ok(Sent(Unauthenticated))"},
      {SendOutcome::sent(SendStop::consent_required()), "refused", "Ok(Sent(ConsentRequired))"},
      {SendOutcome::denied_by("server_unreachable"), "unreachable", R"(Ok(Denied("server_unreachable")))"},
      {SendOutcome::denied_by("server_refused"), "refused", R"(Ok(Denied("server_refused")))"},
      {SendOutcome::denied_by("no_consent"), "sharing_off", R"(Ok(Denied("no_consent")))"},
      {SendOutcome::denied_by("consent_pending"), "sharing_off", R"(Ok(Denied("consent_pending")))"},
      {fail("No space left on device (os error 28)"), "unreachable",
       R"x(Err(Io("No space left on device (os error 28)")))x"},
  };
  const std::string time = utc_time_text(unix_seconds_of(clock.unix_nanoseconds()));
  for (const auto& c : cases) {
    update(c.result, true);
    EXPECT_EQ(status.data.state, c.state) << c.line;
    EXPECT_EQ(status.data.last_contact, "before") << c.line;
    EXPECT_EQ(status.data.delivered, 2u) << c.line;
    // Each result logs the fake clock's UTC time, a space, then the result text.
    EXPECT_EQ(last_line(), time + " " + c.line);
  }

  update(SendOutcome::sent(SendStop::empty()), false);
  EXPECT_EQ(status.data.state, "connected");
  EXPECT_EQ(status.data.last_contact, time);
  EXPECT_EQ(status.data.last_delivery, "before");
  EXPECT_EQ(status.data.delivered, 2u);
  update(SendOutcome::sent(SendStop::empty()), true);
  EXPECT_EQ(status.data.last_delivery, time);
  EXPECT_EQ(status.data.delivered, 3u);

  // At UINT32_MAX, delivered stays put instead of wrapping to 0.
  status.data.delivered = UINT32_MAX;
  update_link_status(SendOutcome::sent(SendStop::empty()), true, {next_delivery, retry}, status, logs, clock);
  EXPECT_EQ(status.data.delivered, UINT32_MAX);
}

TEST_F(LinkStatusFixture, WaitsMoveBothTimersAndUnreachableRetriesAfterSixtySeconds) {
  const auto now = clock.monotonic();
  // A wait longer than the delivery interval delays the next delivery too.
  update(SendOutcome::sent(SendStop::wait_for({400, 0})));
  EXPECT_EQ(retry, now + 400s);
  EXPECT_EQ(next_delivery, now + 400s);
  update(SendOutcome::sent(SendStop::wait_for({30, 0})));
  EXPECT_EQ(retry, now + 30s);
  EXPECT_EQ(next_delivery, now + 300s) << "never earlier";
  // A huge wait stays at the end of time.
  update(SendOutcome::sent(SendStop::wait_for({UINT64_MAX, 0})));
  EXPECT_EQ(retry, platform::Instant::max());
  EXPECT_EQ(next_delivery, platform::Instant::max());

  // An unreachable server sets retry to exactly now + 60 s and leaves the next delivery in place.
  update(SendOutcome::denied_by("server_unreachable"));
  EXPECT_EQ(retry, now + 60s) << "no jitter";
  EXPECT_EQ(next_delivery, now + 300s);

  // These outcomes carry no wait, so each clears retry and leaves next_delivery at now + 300 s.
  for (const auto& other : {CycleResult(SendOutcome::sent(SendStop::empty())),
                            CycleResult(SendOutcome::denied_by("server_refused")),
                            CycleResult(SendOutcome::sent(SendStop::unauthenticated())), CycleResult(fail("x"))}) {
    update(other);
    EXPECT_FALSE(retry);
    EXPECT_EQ(next_delivery, now + 300s);
  }
}

}  // namespace
}  // namespace kvx::delivery
