#pragma once
// The test-settings service enrolled against the fake backend, which answers the consent
// exchanges with an acknowledged telemetry grant and takes every batch.
#include <set>

#include "outbox/outbox.h"
#include "service_fixture.h"
#include "support/fake_backend.h"

namespace kvx::test {

// How soon a stop ends the service whatever its server does.
inline constexpr std::chrono::milliseconds kPromptStop = 2s;

inline constexpr const char* kConsentAnswer = R"({"granted":true,"revision":1,"policy_version":"2.1"})";

class EnrolledServiceTest : public ServiceTest {
 public:
  void SetUp() override {
    ServiceTest::SetUp();
    backend.script_json("/v1/enrollment/complete",
                        R"({"certificate_pem":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",)"
                        R"("device_id":"dev-1","organization_id":"org-7"})");
    const auto enrolled = run_program({KVX_AGENT_TEST_PATH, "enroll"}, "ABCD-EFGH-IJKL-MNOP\n", env(), true);
    ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
    backend.script_json("/v1/devices/consent", kConsentAnswer);
    accept_batches();
  }

  void accept_batches() { backend.script_json("/v1/telemetry/batches", R"({"accepted":true})", 201); }

  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    extra.push_back("KVX_CORVEL_URL=" + (server_url.empty() ? backend.base_url() : server_url));
    return environment(std::move(extra));
  }

  // The service started, once it serves.
  std::unique_ptr<Child> start(std::vector<std::string> extra = {}, const fs::path& program = KVX_AGENT_TEST_PATH) {
    return start_serving(notify, program, env(std::move(extra)));
  }

  // A telemetry grant through the consent helper, acknowledged by the server.
  void grant_telemetry() {
    const auto run = run_program({KVX_HELPER_PATH, "allow", "2.1"}, "", {"PATH=/usr/bin:/bin"}, true);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_TRUE(eventually([&] {
      return fs::exists(root / "consent.json") &&
             nlohmann::json::parse(read_file(root / "consent.json"))["acknowledged"] == true;
    })) << "the grant was not acknowledged";
  }

  // The batch posts among the requests from the first'th on.
  std::vector<RecordedRequest> batch_posts(std::size_t first = 0) const {
    std::vector<RecordedRequest> posts;
    for (auto& request : backend.requests(first)) {
      if (request.target == "/v1/telemetry/batches") posts.push_back(std::move(request));
    }
    return posts;
  }

  // The stems of the batch files in the outbox.
  std::set<std::string> pending_stems() const {
    std::set<std::string> stems;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / "outbox", ec)) {
      const std::string name = entry.path().filename().string();
      if (const auto stem = outbox::pending_stem(name)) stems.insert(std::string(*stem));
    }
    return stems;
  }

  FakeBackend backend;
  // The service's server when it is not the fake backend (enrollment always uses the backend).
  std::string server_url;
};

}  // namespace kvx::test
