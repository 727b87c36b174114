// The cycle's order: consent sync, gate, write, trim, stale drop, the posts oldest first under the
// budget, then the collective-learning sync; and what the result does to the link status.
#include <gmock/gmock.h>

#include <thread>

#include "common/time_text.h"
#include "data_folder/log_files.h"
#include "delivery_fixture.h"

namespace kvx::delivery {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using outbox::SendOutcome;
using outbox::SendStop;

constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kToday = 20'521;

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  if (!std::filesystem::exists(file)) return lines;
  std::istringstream in(test::read_file(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(DeliveryFixture, ConsentFetchFailuresLeaveThePendingFilesAlone) {
  const auto stem = pending("{}");
  struct Case {
    int status;
    const char* outcome;
  } cases[] = {{503, R"(Denied("server_unreachable"))"}, {429, R"(Denied("server_unreachable"))"},
               {401, R"(Denied("server_refused"))"}, {404, R"(Denied("server_refused"))"}};
  for (const auto& c : cases) {
    backend.script_json("/v1/devices/consent", "{}", c.status);
    const auto result = cycle(R"({"n":1})");
    ASSERT_TRUE(result);
    EXPECT_EQ(outbox::send_outcome_text(*result), c.outcome);
    EXPECT_EQ(stems_left(), std::set<std::string>{stem}) << "the record is dropped, the file left";
  }
  EXPECT_TRUE(batch_requests().empty());
}

TEST_F(DeliveryFixture, ClosedGateDropsTheRecord) {
  answer_batches(201);
  const auto stem = pending("{}");
  // A grant the server has not acknowledged yet: the fetch was made earlier in the run, and the
  // server is too busy to take the decision now.
  grant(/*acknowledged=*/false);
  telemetry.synced_this_run = true;
  backend.script_json("/v1/devices/consent", "{}", 503);
  EXPECT_EQ(outbox::send_outcome_text(*cycle(R"({"n":1})")), R"(Denied("consent_pending"))");
  // No record at all.
  std::filesystem::remove(telemetry.path);
  EXPECT_EQ(outbox::send_outcome_text(*cycle(R"({"n":2})")), R"(Denied("no_consent"))");
  // An acknowledged grant withdrawn over the pipe.
  grant(/*acknowledged=*/true);
  server_says_granted();
  revoked = true;
  EXPECT_EQ(outbox::send_outcome_text(*cycle(R"({"n":3})")), R"(Denied("no_consent"))");
  EXPECT_EQ(stems_left(), std::set<std::string>{stem});
  EXPECT_TRUE(batch_requests().empty());
}

// A new record, three pending files and one from eight days ago: the old one is deleted unsent,
// the others posted oldest first and deleted; the status shows the delivery.
TEST_F(DeliveryFixture, NewRecordAndPendingFilesAreAllDelivered) {
  answer_batches(201);
  pending(R"({"n":0})", 8 * kDay);
  const std::string first = pending(R"({"n":1})", 300), second = pending(R"({"n":2})", 200),
                    third = pending(R"({"n":3})", 100);
  const auto t = static_cast<unsigned __int128>(clock.unix_nanoseconds());
  const auto result = cycle(R"({"n":4})");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(outbox::send_outcome_text(*result), "Sent(Empty)");
  std::vector<std::string> keys;
  for (const auto& post : batch_requests()) keys.push_back(*post.header("Idempotency-Key"));
  EXPECT_THAT(keys, ElementsAre(first, second, third, outbox::batch_stem(t, R"({"n":4})")));
  EXPECT_TRUE(stems_left().empty());

  service_cells::LinkStatus status;
  status.data.delivered = 7;
  auto next_delivery = clock.monotonic() + std::chrono::seconds(300);
  std::optional<platform::Instant> retry;
  update_link_status(result, true, {next_delivery, retry}, status, logs, clock);
  EXPECT_EQ(status.data.state, "connected");
  EXPECT_EQ(status.data.delivered, 8u);
  EXPECT_EQ(status.data.last_delivery, utc_time_text(unix_seconds_of(clock.unix_nanoseconds())));
  EXPECT_EQ(status.data.last_contact, status.data.last_delivery);
  EXPECT_FALSE(retry);
  EXPECT_THAT(lines_of(logs / "uplink.log").back(), EndsWith(" Ok(Sent(Empty))"));
}

// The second of three files answered 503 with Retry-After 120: the first is gone, the rest wait.
TEST_F(DeliveryFixture, AWaitStopsThePostingAndMovesTheTimers) {
  backend.script_sequence("/v1/telemetry/batches",
                          {{.status = 201, .headers = {}, .body = "{}"},
                           {.status = 503, .headers = {{"Retry-After", "120"}}, .body = ""}});
  outbox.failure_count = 2;
  pending(R"({"n":1})", 30);
  const auto second = pending(R"({"n":2})", 20), third = pending(R"({"n":3})", 10);
  const auto result = cycle();
  EXPECT_TRUE(waits_about(result, 120));
  EXPECT_EQ(stems_left(), (std::set<std::string>{second, third}));
  EXPECT_EQ(outbox.failure_count, 0u);

  service_cells::LinkStatus status;
  auto next_delivery = clock.monotonic() + std::chrono::seconds(60);
  std::optional<platform::Instant> retry;
  update_link_status(result, true, {next_delivery, retry}, status, logs, clock);
  const auto until = add_saturating(clock.monotonic(), result->stop.wait);
  EXPECT_EQ(retry, until);
  EXPECT_EQ(next_delivery, until);
  EXPECT_EQ(status.data.state, "waiting");
  EXPECT_EQ(status.data.delivered, 0u);
}

TEST_F(DeliveryFixture, ARecordOverEightKibIsAnErrorAndNothingIsPosted) {
  answer_batches(201);
  pending("{}");
  const auto result = cycle(std::string(8193, 'x'));
  ASSERT_FALSE(result);
  EXPECT_EQ(cycle_result_text(result), R"(Err(InvalidInput("batch exceeds 8 KiB")))");
  EXPECT_EQ(stems_left().size(), 1u);
  EXPECT_TRUE(batch_requests().empty());
  EXPECT_TRUE(cycle(std::string(8192, 'x')));
  EXPECT_TRUE(stems_left().empty());
}

// Limit 16 KiB with 12,000 bytes used: a 4,384-byte file reaches the limit exactly and is sent; a
// 4,385-byte one waits for midnight, at most an hour at a time, and is not counted.
TEST_F(DeliveryFixture, TheBudgetAllowsTheLimitExactlyAndWaitsForMidnight) {
  answer_batches(201);
  limit_kib = 16;
  clock.set_unix_seconds(kToday * kDay + kDay - 100);
  budget = {kToday, 12'000};
  outbox.failure_count = 5;
  pending(std::string(4'384, ' '));
  EXPECT_EQ(outbox::send_outcome_text(*cycle()), "Sent(Empty)");
  EXPECT_EQ(test::read_file(dir / "upload_budget.json"), R"({"day":20521,"used":16384})");

  budget = {kToday, 12'000};
  const auto big = pending(std::string(4'385, ' '));
  EXPECT_TRUE(waits_about(cycle(), 100));
  EXPECT_EQ(budget.used, 12'000u);
  EXPECT_EQ(test::read_file(dir / "upload_budget.json"), R"({"day":20521,"used":16384})") << "not rewritten";
  EXPECT_EQ(outbox.failure_count, 0u);
  clock.set_unix_seconds(kToday * kDay + 10);
  EXPECT_TRUE(waits_about(cycle(), 3600));
  EXPECT_TRUE(stems_left().contains(big));

  // The next day starts from 0.
  clock.set_unix_seconds((kToday + 1) * kDay + 10);
  EXPECT_EQ(outbox::send_outcome_text(*cycle()), "Sent(Empty)");
  EXPECT_EQ(budget, (upload_budget::UploadBudget{kToday + 1, 4'385}));
}

// A clock the test can move from another thread while a cycle runs.
class ShiftedClock final : public platform::Clock {
 public:
  explicit ShiftedClock(const platform::Clock& base) : base_(base) {}
  platform::Instant monotonic() const override { return base_.monotonic() + std::chrono::nanoseconds(shift_ns.load()); }
  std::int64_t unix_nanoseconds() const override { return base_.unix_nanoseconds() + shift_ns.load(); }
  std::uint64_t boot_milliseconds() const override { return base_.boot_milliseconds(); }
  std::atomic<std::int64_t> shift_ns{0};

 private:
  const platform::Clock& base_;
};

TEST_F(DeliveryFixture, TheDayChangesBetweenTwoFilesOfOneCycle) {
  limit_kib = 1;
  clock.set_unix_seconds(kToday * kDay + kDay - 1);
  budget = {kToday, 0};
  pending(std::string(1'000, ' '), 10);
  pending(std::string(1'000, ' '), 5);
  backend.script("/v1/telemetry/batches",
                 {.status = 201, .headers = {}, .body = "{}", .delay = std::chrono::milliseconds(300)});
  ShiftedClock shifted(clock);
  auto c = context();
  server_link::ServerLink shifted_link{link.base_url, signer, link.certificate, shifted};
  DeliveryContext during{c.outbox, shifted_link, c.telemetry, c.collective_learning, c.telemetry_revoked,
                         c.upload_kib_per_day, c.budget, c.data_root, c.logs, shifted};
  // Midnight passes while the first file is posted.
  std::thread midnight([&] {
    while (batch_requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    shifted.shift_ns = 2 * kSecondNs;
  });
  const auto result = delivery_step(during, std::nullopt);
  midnight.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(outbox::send_outcome_text(*result), "Sent(Empty)");
  EXPECT_EQ(budget, (upload_budget::UploadBudget{kToday + 1, 1'000}));
  EXPECT_TRUE(stems_left().empty());
}

// Failed attempts count against the day; a budget file that cannot be written stops the post.
TEST_F(DeliveryFixture, EveryAttemptCountsAndAnUnwritableBudgetIsAFailure) {
  answer_batches(500);
  pending(std::string(100, ' '));
  EXPECT_TRUE(waits_about(cycle(), 30));
  EXPECT_EQ(budget.used, 100u);
  EXPECT_TRUE(waits_about(cycle(), 60));
  EXPECT_EQ(test::read_file(dir / "upload_budget.json"), R"({"day":)" + std::to_string(clock.unix_nanoseconds() / kSecondNs / kDay) + R"(,"used":200})");

  std::filesystem::remove(dir / "upload_budget.json");
  std::filesystem::create_directory(dir / "upload_budget.json");
  const auto before = batch_requests().size();
  EXPECT_TRUE(waits_about(cycle(), 120));
  EXPECT_EQ(budget.used, 300u) << "the addition stays";
  EXPECT_EQ(batch_requests().size(), before) << "not posted";
}

// A withdrawal over the pipe while files are posted stops at the next file with a back-off.
TEST_F(DeliveryFixture, AWithdrawalDuringPostingStopsAtTheNextFile) {
  backend.script("/v1/telemetry/batches",
                 {.status = 201, .headers = {}, .body = "{}", .delay = std::chrono::milliseconds(300)});
  pending(R"({"n":1})", 20);
  const auto second = pending(R"({"n":2})", 10);
  std::thread withdraw([&] {
    while (batch_requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    revoked = true;
  });
  const auto result = cycle();
  withdraw.join();
  EXPECT_TRUE(waits_about(result, 30));
  EXPECT_EQ(outbox.failure_count, 1u);
  EXPECT_EQ(stems_left(), std::set<std::string>{second});
  EXPECT_EQ(batch_requests().size(), 1u);
}

// The collective-learning sync runs after the telemetry part; an outcome text gets its own line.
TEST_F(DeliveryFixture, CollectiveLearningUnreachableWhileTelemetryIsDelivered) {
  answer_batches(201);
  pending("{}");
  telemetry.synced_this_run = true;  // the telemetry fetch was made earlier in the run
  backend.script_json("/v1/devices/consent", "{}", 503);
  const auto result = cycle();
  service_cells::LinkStatus status;
  auto next_delivery = clock.monotonic();
  std::optional<platform::Instant> retry;
  update_link_status(result, false, {next_delivery, retry}, status, logs, clock);
  const std::string time = utc_time_text(unix_seconds_of(clock.unix_nanoseconds()));
  EXPECT_THAT(lines_of(logs / "uplink.log"),
              ElementsAre(time + " collective_learning server_unreachable", time + " Ok(Sent(Empty))"));
  EXPECT_EQ(status.data.delivered, 0u) << "no new record";
  EXPECT_EQ(status.data.last_contact, time);
  EXPECT_FALSE(status.data.last_delivery);
}

}  // namespace
}  // namespace kvx::delivery
