// Consent decisions of the enrolled service while its data folder is full and its platform folder
// is not.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "enrolled_service.h"

namespace kvx::test {
namespace {

class FullDataDiskTest : public EnrolledServiceTest {
 protected:
  std::vector<RecordedRequest> requests_to(std::string_view path) const {
    std::vector<RecordedRequest> found;
    for (auto& request : backend.requests()) {
      if (request.target.starts_with(path)) found.push_back(std::move(request));
    }
    return found;
  }
  // A key of the consent_status reply; null while the service does not answer.
  static nlohmann::json consent_status(const char* key) {
    const auto reply = ask_service(R"({"op":"consent_status"})");
    return reply.is_object() ? reply.value(key, nlohmann::json()) : nlohmann::json();
  }
  bool grant_acknowledged() const {
    const auto record = nlohmann::json::parse(read_file(root / "consent.json"), nullptr, false);
    return record.is_object() && record["acknowledged"] == true;
  }

  // Starts the service with the upload interval given and, once its first delivery phase has
  // fetched the consent records and asked for the policy, fills the data disk and grants telemetry
  // through the helper. The run's fetch finds no record, so the grant is sent without another.
  // Returns once the service has taken the grant (raised the floor).
  std::unique_ptr<Child> grant_on_a_full_disk(const std::string& upload_ms) {
    auto agent = start({"KVX_SAMPLE_MS=200", "KVX_UPLOAD_MS=" + upload_ms});
    EXPECT_TRUE(eventually([&] { return !requests_to("/v1/devices/policy").empty(); }));
    EXPECT_EQ(mount("tmpfs", program_data.c_str(), "tmpfs", MS_REMOUNT, "size=2m,mode=0755"), 0) << std::strerror(errno);
    fill_up(filler);
    const auto run = run_program({KVX_HELPER_PATH, "allow", "2.1"}, "", {"PATH=/usr/bin:/bin"}, true);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "granted\n");
    EXPECT_TRUE(eventually([&] { return floor_of("telemetry") == 1; })) << "the grant was not taken";
    return agent;
  }

  fs::path filler = program_data / "filler";
};

// On the full disk the grant raises the floor and cannot be written; the helper is told it was
// taken, nothing is sent about it while it waits, and once there is space it is stored with the
// revision it took, sent as a grant, acknowledged, and batches flow.
TEST_F(FullDataDiskTest, AGrantThatCannotBeStoredIsSentAsAGrantOnceThereIsSpace) {
  auto agent = grant_on_a_full_disk("1000");
  ASSERT_FALSE(HasFailure());
  const auto consent_sent = requests_to("/v1/devices/consent").size();
  // Delivery phases go on meanwhile, each with its policy request.
  const auto policy_asked = requests_to("/v1/devices/policy").size();
  ASSERT_TRUE(eventually([&] { return requests_to("/v1/devices/policy").size() >= policy_asked + 3; }));
  EXPECT_EQ(requests_to("/v1/devices/consent").size(), consent_sent);
  EXPECT_FALSE(fs::exists(root / "consent.json"));
  EXPECT_TRUE(batch_posts().empty());
  // What is in effect: no grant, and no stored decision whose version and time could be shown.
  const auto status = ask_service(R"({"op":"consent_status"})");
  EXPECT_EQ(status["state"], "disabled");
  EXPECT_EQ(status["policy_version"], nullptr);
  EXPECT_EQ(status["decided_at"], nullptr);

  fs::remove(filler);
  ASSERT_TRUE(eventually([&] { return grant_acknowledged(); }, 20s)) << read_file(root / "logs" / "uplink.log");
  const auto record = nlohmann::json::parse(read_file(root / "consent.json"));
  EXPECT_EQ(record["granted"], true);
  EXPECT_EQ(record["revision"], 1);
  EXPECT_EQ(record["needs_reconfirm"], false);
  EXPECT_TRUE(eventually([&] { return !batch_posts().empty(); })) << "no batch posted";
  EXPECT_TRUE(eventually([&] { return consent_status("state") == "enabled"; }));

  const auto posts = requests_to("/v1/devices/consent");
  std::vector<nlohmann::json> sent;
  for (const auto& request : posts) {
    if (request.method == "POST") sent.push_back(nlohmann::json::parse(request.body));
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["granted"], true);
  EXPECT_EQ(sent[0]["revision"], 1);
  EXPECT_EQ(sent[0]["policy_version"], "2.1");
  EXPECT_EQ(sent[0]["decided_at"], record["decided_at"]);
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(10s), 0);
}

// The upload interval outlasts the test: only the delivery phase that runs at once after the
// waiting grant is stored can send it within the wait.
TEST_F(FullDataDiskTest, AGrantStoredOnceThereIsSpaceIsSentAtOnce) {
  auto agent = grant_on_a_full_disk("600000");
  ASSERT_FALSE(HasFailure());
  // The run's other delivery phase, run at once after the grant's write failed: space comes after
  // that (errors.log, which would say so, is on the full disk).
  ASSERT_TRUE(eventually([&] { return requests_to("/v1/devices/policy").size() >= 2; }));
  EXPECT_FALSE(fs::exists(root / "consent.json"));
  fs::remove(filler);
  EXPECT_TRUE(eventually([&] { return grant_acknowledged(); }, 20s)) << read_file(root / "logs" / "uplink.log");
  EXPECT_EQ(consent_status("policy_version"), "2.1");
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(10s), 0);
}

}  // namespace
}  // namespace kvx::test
