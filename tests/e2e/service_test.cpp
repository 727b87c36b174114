// The built service in a private mount namespace.
#include "service_fixture.h"

namespace kvx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build's programs are unsigned, so the service runs in safe mode and says so beside RUNNING.
constexpr const char* kSafeModeStatus =
    "STATUS=running without the local model (safe mode): integrity check failed: " KVX_AGENT_PATH
    ": signature not valid (0x800b0100)";

TEST_F(ServiceTest, ReportsRunningBeforeItTouchesTheDataFolder) {
  ASSERT_GT(notify.fill_queue(), 0);
  Child agent({KVX_AGENT_PATH, "service"}, environment({"KVX_SAMPLE_MS=100"}));
  // The service is now blocked in its RUNNING report; nothing may exist yet.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(root)) << "the data folder was touched before RUNNING was reported";
  std::optional<std::string> message;
  while ((message = notify.receive(5s)) && *message == "filler") {
  }
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(*message, "READY=1\nSTATUS=running\nMAINPID=" + std::to_string(agent.pid()));
  EXPECT_TRUE(eventually([&] { return fs::exists(root / "logs" / "observe.jsonl"); }));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_for_exit(10s), 0);
}

TEST_F(ServiceTest, SamplesIntoObserveJsonlAndKeepsTheFolderForRootOnly) {
  test::write_file(root / "device" / "stale", "x");
  fs::permissions(root / "device" / "stale", fs::perms(0666));
  Child agent({KVX_AGENT_PATH, "service"}, environment({"KVX_SAMPLE_MS=100"}));
  ASSERT_EQ(notify.receive(10s).value_or("").substr(0, 8), "READY=1\n");
  const auto observe = root / "logs" / "observe.jsonl";
  ASSERT_TRUE(eventually([&] { return json_lines(observe).size() >= 5; })) << "one line per interval";
  const auto lines = json_lines(observe);
  for (const auto& line : lines) {
    EXPECT_TRUE(line["memory_load_percent"].is_number_unsigned());
    EXPECT_EQ(line["network_latency"], "off");
  }
  EXPECT_TRUE(lines.back()["cpu_percent"].is_number_float());

  struct Want {
    fs::path path;
    unsigned mode;
  } wants[] = {{root, 0700}, {root / "logs", 0700}, {root / "device", 0700}, {root / "device" / "stale", 0600},
               {observe, 0600}};
  for (const auto& w : wants) {
    const auto info = node_info(w.path);
    EXPECT_EQ(info.mode, w.mode) << w.path;
    EXPECT_EQ(info.uid, 0u) << w.path;
    EXPECT_EQ(info.gid, 0u) << w.path;
  }

  EXPECT_EQ(notify.receive(10s), kSafeModeStatus);
  agent.signal(SIGTERM);
  EXPECT_EQ(notify.receive(10s), "STOPPING=1");
  EXPECT_EQ(agent.wait_for_exit(10s), 0);
}

// A rotation renames observe.jsonl while a tick runs (with a zero interval one nearly always does);
// the tick's line goes to the file there is when the tick ends, not to the renamed one, which the
// rotation may compress at once. A line lands in the renamed file only when the rename falls
// between the open and the write of that line.
TEST_F(ServiceTest, ATickWritesItsLineToTheObserveLogThereIsWhenItEnds) {
  Child agent({KVX_AGENT_PATH, "service"}, environment({"KVX_SAMPLE_MS=0"}));
  ASSERT_EQ(notify.receive(10s).value_or("").substr(0, 8), "READY=1\n");
  const auto observe = root / "logs" / "observe.jsonl";
  const auto rotated = root / "logs" / "observe.jsonl.1";
  ASSERT_TRUE(eventually([&] { return json_lines(observe).size() >= 3; }));
  int late = 0;
  for (int round = 0; round < 5; ++round) {
    fs::rename(observe, rotated);
    const auto size = fs::file_size(rotated);
    ASSERT_TRUE(eventually([&] { return json_lines(observe).size() >= 2; }));
    late += fs::file_size(rotated) != size;
    fs::remove(rotated);
  }
  EXPECT_LE(late, 1) << "of 5 rotations, " << late << " lost a tick's line to the renamed file";
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_for_exit(10s), 0);
}

TEST_F(ServiceTest, StopsCleanlyWhileStepsRunAndASecondStopIsHarmless) {
  // With a zero interval every pass runs a sample step, so the stop lands during one.
  Child agent({KVX_AGENT_PATH, "service"}, environment({"KVX_SAMPLE_MS=0", "KVX_UPLOAD_MS=0"}));
  ASSERT_EQ(notify.receive(10s).value_or("").substr(0, 8), "READY=1\n");
  ASSERT_TRUE(eventually([&] { return json_lines(root / "logs" / "observe.jsonl").size() >= 3; }));
  agent.signal(SIGTERM);
  agent.signal(SIGTERM);
  EXPECT_EQ(notify.receive(10s), kSafeModeStatus);
  EXPECT_EQ(notify.receive(10s), "STOPPING=1");
  EXPECT_EQ(agent.wait_for_exit(10s), 0);
  // Standard error holds the lines of errors.log and nothing else.
  EXPECT_EQ(agent.error_output(), at_error_priority(read_file(root / "logs" / "errors.log")));
}

// Neither a control signal other than a stop nor a signal the service has no use for ends it or
// stops it (a stopped process shows "T" in its stat line).
TEST_F(ServiceTest, OtherSignalsAreNotStops) {
  Child agent({KVX_AGENT_PATH, "service"}, environment({"KVX_SAMPLE_MS=100"}));
  ASSERT_EQ(notify.receive(10s).value_or("").substr(0, 8), "READY=1\n");
  for (int s : {SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGXCPU, SIGXFSZ,
                SIGSTKFLT, SIGTSTP, SIGTTIN, SIGTTOU, SIGRTMIN, SIGRTMIN + 5, SIGRTMAX}) {
    agent.signal(s);
  }
  EXPECT_FALSE(agent.wait_for_exit(500ms).has_value());
  std::ifstream stat("/proc/" + std::to_string(agent.pid()) + "/stat");
  std::string line;
  std::getline(stat, line);
  EXPECT_NE(line.substr(line.rfind(')') + 2, 1), "T") << line;
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait_for_exit(10s), 0);
}

// An agent that is not enrolled runs no release check, so it settles what an installation left
// at its start.
TEST_F(ServiceTest, AnAgentWithoutIdentitySettlesTheLastInstallationAtItsStart) {
  const auto query = tmp / "dpkg-query";
  test::write_file(query, "#!/bin/sh\necho 'dpkg-query: database locked' >&2\nexit 2\n");
  fs::permissions(query, fs::perms::owner_all);
  ASSERT_EQ(mount(query.c_str(), "/usr/bin/dpkg-query", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  Child agent({KVX_AGENT_PATH, "service"}, environment({"KVX_SAMPLE_MS=100"}));
  const auto update_log = root / "logs" / "update.log";
  EXPECT_TRUE(eventually([&] {
    return fs::exists(update_log) &&
           read_file(update_log).ends_with(" installation state unreadable: dpkg-query: exit status 2\n");
  })) << (fs::exists(update_log) ? read_file(update_log) : "no update.log");
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_for_exit(10s), 0);
}

TEST_F(ServiceTest, WithoutProgramDataTheFolderIsInVarLib) {
  // This namespace's own /var/lib, so the machine's stays untouched.
  ASSERT_EQ(mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755"), 0);
  Child agent({KVX_AGENT_PATH, "service"}, {"NOTIFY_SOCKET=" + notify.path(), "KVX_SAMPLE_MS=100"});
  ASSERT_EQ(notify.receive(10s).value_or("").substr(0, 8), "READY=1\n");
  EXPECT_TRUE(eventually([&] { return fs::exists("/var/lib/Kestovane/logs/observe.jsonl"); }));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_for_exit(10s), 0);
  umount2("/var/lib", MNT_DETACH);
}

TEST(ServiceCommand, OutsideTheServiceManagerItFails) {
  const auto run = run_program({KVX_AGENT_PATH, "service"}, "", {"PATH=/usr/bin:/bin"}, true);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "service dispatcher failed: IO error in winapi call\n");
}

}  // namespace
}  // namespace kvx::test
