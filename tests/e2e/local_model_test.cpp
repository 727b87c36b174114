// The service with a model in its store, in a private mount namespace.
#include "build_settings/build_settings.h"
#include "installed_model.h"
#include "platform/linux/local_socket.h"
#include "service_fixture.h"
#include "support/local_client.h"

namespace kvx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LocalModelTest : public ServiceTest {
 protected:
  void install(const char* model) { install_test_model(root, model, {1, 4, 0}); }

  std::vector<nlohmann::json> observe_lines() { return json_lines(root / "logs" / "observe.jsonl"); }

  std::string errors_log() {
    std::ifstream in(root / "logs" / "errors.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

bool has_neural_finding(const nlohmann::json& line) {
  for (const auto& entry : line["findings"]) {
    if (entry["code"] == "neural_anomaly") return true;
  }
  return false;
}

TEST_F(LocalModelTest, ConfidentModelVerdictBecomesAFinding) {
  install("anomaly");
  // The window needs 20 samples without a gap over 1.5 intervals: an interval long enough that a
  // slow tick on a busy machine does not break it.
  auto agent = start_service(*this, {"KVX_SAMPLE_MS=1000"}, signed_program_folder(tmp / "program"));
  ASSERT_TRUE(eventually([&] {
    const auto lines = observe_lines();
    return std::any_of(lines.begin(), lines.end(), has_neural_finding);
  }, 90s)) << errors_log();
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(10s), 0);

  const auto lines = observe_lines();
  const auto first = std::find_if(lines.begin(), lines.end(), has_neural_finding);
  const auto& neural = (*first)["neural"];
  EXPECT_EQ(neural["kind"], "memory_leak");
  EXPECT_EQ(neural["score"].get<double>(), static_cast<double>(0.98f));
  EXPECT_EQ(neural["suppressed"], 0);
  for (const auto& entry : (*first)["findings"]) {
    if (entry["code"] != "neural_anomaly") continue;
    EXPECT_EQ(entry["subject"], "memory_leak");
    EXPECT_EQ(entry["why"],
              "The local model (version 1.4.0) sees a memory leak pattern in the last 10 minutes of CPU, memory and "
              "disk load (95% confidence). Nothing was changed.");
  }
  // The lines before the window filled carry no model output.
  EXPECT_TRUE(lines.front()["neural"].is_null());
  EXPECT_EQ(errors_log(), "");
  EXPECT_NE(read_file(root / "logs" / "uplink.log").find(" integrity ok (2 binaries)\n"), std::string::npos);
}

TEST_F(LocalModelTest, WithoutTheEngineTheServiceRunsOnWithoutAModel) {
  install("anomaly");
  const fs::path library = build_settings::onnxruntime_library();
  fs::create_directories(library.parent_path());
  ASSERT_EQ(mount("tmpfs", library.parent_path().c_str(), "tmpfs", 0, "mode=0755"), 0);
  // The next test's namespace is copied from this one: the engine must be back for it.
  struct Unmount {
    fs::path folder;
    ~Unmount() { umount2(folder.c_str(), MNT_DETACH); }
  } unmount{library.parent_path()};
  auto agent = start_service(*this, {"KVX_SAMPLE_MS=50"}, signed_program_folder(tmp / "program"));
  ASSERT_TRUE(eventually([&] { return observe_lines().size() >= 30; }, 40s));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(10s), 0);
  for (const auto& line : observe_lines()) {
    EXPECT_TRUE(line["neural"].is_null());
    EXPECT_FALSE(has_neural_finding(line));
  }
  EXPECT_EQ(errors_log(), "neural model unavailable: onnx runtime: " + library.string() +
                              ": cannot open shared object file: No such file or directory\n");
}

TEST_F(LocalModelTest, AFailedShippedFilesCheckKeepsTheModelOffWhileTheRestRuns) {
  install("anomaly");
  const auto agent_path = signed_program_folder(tmp / "program");
  write_file(tmp / "program" / "libextra.so", "not signed");
  auto agent = start_service(*this, {"KVX_SAMPLE_MS=50"}, agent_path);
  const std::string cause = (tmp / "program" / "libextra.so").string() + ": signature not valid (0x800b0100)";
  // The service manager shows why beside RUNNING.
  EXPECT_EQ(notify.receive(10s), "STATUS=running without the local model (safe mode): integrity check failed: " + cause);
  ASSERT_TRUE(eventually([&] { return observe_lines().size() >= 30; }, 40s));
  LocalClient client(platform::os::kServiceSocketPath);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("{\"op\":\"recent\"}\n"));
  EXPECT_NE(client.read_line().find("\"ok\":true"), std::string::npos);
  // A consent grant takes the road through the pipe and the loop into its store.
  const auto grant = run_program({(tmp / "program" / "kvx-consent-helper").string(), "allow", "2.1"}, "",
                                 {"PATH=/usr/bin:/bin"}, true);
  EXPECT_EQ(grant.out, "granted\n") << grant.err;
  EXPECT_TRUE(eventually([&] { return fs::exists(root / "consent.json"); }));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(10s), 0);

  for (const auto& line : observe_lines()) EXPECT_TRUE(line["neural"].is_null());
  // The model store is not even opened.
  EXPECT_EQ(errors_log(), "integrity check failed, safe mode (neural model off): " + cause + "\n");
  // The journal gets the same line from standard error.
  EXPECT_EQ(agent->error_output(), at_error_priority(errors_log()));
}

}  // namespace
}  // namespace kvx::test
