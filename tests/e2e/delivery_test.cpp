// The enrolled service delivering telemetry to the fake backend, across restarts and kills.
#include <random>

#include "enrolled_service.h"
#include "installed_model.h"
#include "upload_budget/upload_budget.h"

namespace kvx::test {
namespace {

TEST_F(EnrolledServiceTest, DeliversABatchWithinTwoDeliveryIntervalsOfTheGrant) {
  constexpr auto kInterval = 2000ms;
  auto agent = start({"KVX_SAMPLE_MS=200", "KVX_UPLOAD_MS=2000"});
  const auto granted_at = std::chrono::steady_clock::now();
  grant_telemetry();
  ASSERT_TRUE(eventually([&] { return !batch_posts().empty(); }, 2 * kInterval + 2s)) << "no batch posted";
  EXPECT_LE(std::chrono::steady_clock::now() - granted_at, 2 * kInterval + 2s);
  const auto post = batch_posts().front();
  EXPECT_EQ(nlohmann::json::parse(post.body)["schema_version"], 1);
  EXPECT_TRUE(nlohmann::json::parse(post.body)["model_version"].is_null()) << "no model installed";
  EXPECT_TRUE(eventually([&] { return pending_stems().empty(); }));
  EXPECT_TRUE(eventually([&] { return read_file(root / "logs" / "uplink.log").find(" Ok(Sent(Empty))\n") != std::string::npos; }));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(10s), 0);
}

TEST_F(EnrolledServiceTest, ABatchNamesTheAttachedModelsVersion) {
  install_test_model(root, "anomaly", {1, 2, 0});
  auto agent = start({"KVX_SAMPLE_MS=200", "KVX_UPLOAD_MS=1000"}, signed_program_folder(tmp / "program"));
  grant_telemetry();
  ASSERT_TRUE(eventually([&] { return !batch_posts().empty(); })) << "no batch posted";
  EXPECT_EQ(nlohmann::json::parse(batch_posts().front().body)["model_version"], "1.2.0");
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(10s), 0);
}

TEST_F(EnrolledServiceTest, ASecondRunDeliversTheBatchTheFirstLeft) {
  backend.script("/v1/telemetry/batches", {.status = 503, .headers = {{"Retry-After", "3600"}}, .body = ""});
  auto first = start({"KVX_SAMPLE_MS=200", "KVX_UPLOAD_MS=1000"});
  grant_telemetry();
  ASSERT_TRUE(eventually([&] { return !batch_posts().empty(); }));
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait_for_exit(10s), 0);
  const auto left = pending_stems();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(batch_posts().back().header("Idempotency-Key"), *left.begin());

  accept_batches();
  const auto before = batch_posts().size();
  auto second = start({"KVX_SAMPLE_MS=200", "KVX_UPLOAD_MS=600000"});
  ASSERT_TRUE(eventually([&] { return pending_stems().empty(); }));
  const auto posts = batch_posts();
  ASSERT_EQ(posts.size(), before + 1);
  EXPECT_EQ(posts.back().header("Idempotency-Key"), *left.begin());
  EXPECT_EQ(posts.back().body, posts[before - 1].body);
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait_for_exit(10s), 0);
}

// SIGKILL at random moments of a service that writes a batch file and upload_budget.json on every
// pass: each batch file left is whole (its name's digest matches its content), the budget file
// always parses, and a last run delivers everything left; a batch sent twice repeats its key.
// Every other kill counts its moment from the run's first post rather than from its start, so
// that kills land during and after posts however slowly a loaded machine starts the service.
TEST_F(EnrolledServiceTest, KilledAtRandomMomentsItLosesAndCorruptsNothing) {
  constexpr int kKills = 200;
  {
    auto agent = start({"KVX_SAMPLE_MS=100", "KVX_UPLOAD_MS=600000"});
    grant_telemetry();
    agent->signal(SIGTERM);
    ASSERT_EQ(agent->wait_for_exit(10s), 0);
  }
  // Slow answers leave batches behind when a kill lands during a post.
  backend.script("/v1/telemetry/batches", {.status = 201, .headers = {{"Content-Type", "application/json"}},
                                          .body = "{}", .delay = 20ms});
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment_ms(0, 250);
  int with_files = 0;
  std::size_t first_of_run = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    first_of_run += backend.requests(first_of_run).size();
    auto agent = start({"KVX_SAMPLE_MS=0", "KVX_UPLOAD_MS=0"});
    if (kill % 2 == 1) {
      ASSERT_TRUE(eventually([&] { return !batch_posts(first_of_run).empty(); }, 30s))
          << "no batch posted in run " << kill;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    agent->signal(SIGKILL);
    ASSERT_EQ(agent->wait_for_exit(10s), 128 + SIGKILL);

    const auto stems = pending_stems();
    with_files += stems.empty() ? 0 : 1;
    for (const auto& stem : stems) {
      const auto content = read_file(root / "outbox" / (stem + ".batch"));
      const auto written = outbox::name_time(stem);
      ASSERT_TRUE(written) << stem;
      ASSERT_EQ(outbox::batch_stem(*written, content), stem) << "a torn batch file after kill " << kill;
    }
    const auto budget = root / "upload_budget.json";
    if (fs::exists(budget)) {
      const auto text = read_file(budget);
      const auto value = nlohmann::json::parse(text, nullptr, false);
      ASSERT_TRUE(value.is_object() && value["day"].is_number_unsigned() && value["used"].is_number_unsigned())
          << "after kill " << kill << ": " << text;
    }
  }
  ASSERT_GT(batch_posts().size(), 0u);
  RecordProperty("kills_leaving_batch_files", with_files);
  EXPECT_GT(with_files, 0) << "no kill left a batch behind, so the last run proves nothing";

  const auto left = pending_stems();
  auto last = start({"KVX_SAMPLE_MS=100", "KVX_UPLOAD_MS=600000"});
  ASSERT_TRUE(eventually([&] { return pending_stems().empty(); }, 30s));
  last->signal(SIGTERM);
  EXPECT_EQ(last->wait_for_exit(10s), 0);

  // Every post is one written batch under its own key (the key names the write time and the
  // content), and a batch posted again after a kill repeats key and body.
  std::map<std::string, std::string> body_of_key;
  for (const auto& post : batch_posts()) {
    const auto key = *post.header("Idempotency-Key");
    const auto written = outbox::name_time(key);
    ASSERT_TRUE(written) << key;
    EXPECT_EQ(outbox::batch_stem(*written, post.body), key);
    const auto [at, first_time] = body_of_key.emplace(key, post.body);
    EXPECT_EQ(at->second, post.body) << "one key, two bodies: " << key;
  }
  for (const auto& stem : left) EXPECT_TRUE(body_of_key.contains(stem)) << "left behind, never delivered: " << stem;
}

}  // namespace
}  // namespace kvx::test
