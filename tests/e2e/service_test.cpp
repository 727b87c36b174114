// The built service under a notify socket owned by the test, in a private mount namespace with
// tmpfs over the fixed system paths and over its ProgramData.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/program.h"
#include "support/temp_dir.h"

namespace kvx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plays the service manager's end of the notify protocol.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~NotifySocket() { close(fd_); }

  // The next datagram within the time, or nothing.
  std::optional<std::string> receive(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  // Fills the queue with datagrams of our own, so the service's next report blocks until we read.
  int fill_queue() {
    const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    int sent = 0;
    while (sendto(sender, "filler", 6, 0, reinterpret_cast<sockaddr*>(&address), sizeof address) == 6) ++sent;
    close(sender);
    return sent;
  }

  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
  int fd_ = -1;
};

std::vector<nlohmann::json> json_lines(const fs::path& file) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

struct NodeInfo {
  unsigned mode;
  uid_t uid;
  gid_t gid;
};

NodeInfo node_info(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "end-to-end service tests run as root";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    for (const char* fixed : {"/run/kestovane", "/var/lib/kestovane-platform"}) {
      fs::create_directories(fixed);
      ASSERT_EQ(mount("tmpfs", fixed, "tmpfs", 0, "mode=0755"), 0) << fixed;
    }
    fs::create_directories(program_data);
    ASSERT_EQ(mount("tmpfs", program_data.c_str(), "tmpfs", 0, "mode=0755"), 0);
  }

  void TearDown() override { umount2(program_data.c_str(), MNT_DETACH); }

  std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
    extra.push_back("NOTIFY_SOCKET=" + notify.path());
    extra.push_back("ProgramData=" + program_data.string());
    extra.push_back("PATH=/usr/bin:/bin");
    return extra;
  }

  TempDir tmp;
  fs::path program_data = tmp / "ProgramData";
  fs::path root = program_data / "Kestovane";
  NotifySocket notify{tmp / "notify.sock"};
};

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

  agent.signal(SIGTERM);
  EXPECT_EQ(notify.receive(10s), "STOPPING=1");
  EXPECT_EQ(agent.wait_for_exit(10s), 0);
}

TEST_F(ServiceTest, StopsCleanlyWhileStepsRunAndASecondStopIsHarmless) {
  // With a zero interval every pass runs a sample step, so the stop lands during one.
  Child agent({KVX_AGENT_PATH, "service"}, environment({"KVX_SAMPLE_MS=0", "KVX_UPLOAD_MS=0"}));
  ASSERT_EQ(notify.receive(10s).value_or("").substr(0, 8), "READY=1\n");
  ASSERT_TRUE(eventually([&] { return json_lines(root / "logs" / "observe.jsonl").size() >= 3; }));
  agent.signal(SIGTERM);
  agent.signal(SIGTERM);
  EXPECT_EQ(notify.receive(10s), "STOPPING=1");
  EXPECT_EQ(agent.wait_for_exit(10s), 0);
  EXPECT_EQ(agent.error_output(), "");
}

TEST_F(ServiceTest, OtherSignalsAreNotStops) {
  Child agent({KVX_AGENT_PATH, "service"}, environment({"KVX_SAMPLE_MS=100"}));
  ASSERT_EQ(notify.receive(10s).value_or("").substr(0, 8), "READY=1\n");
  agent.signal(SIGHUP);
  agent.signal(SIGQUIT);
  EXPECT_FALSE(agent.wait_for_exit(500ms).has_value());
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait_for_exit(10s), 0);
}

TEST_F(ServiceTest, WithoutProgramDataTheFolderIsInTheCurrentFolder) {
  const auto cwd = program_data / "cwd";
  fs::create_directories(cwd);
  Child agent({KVX_AGENT_PATH, "service"}, {"NOTIFY_SOCKET=" + notify.path(), "KVX_SAMPLE_MS=100"}, cwd.string());
  ASSERT_EQ(notify.receive(10s).value_or("").substr(0, 8), "READY=1\n");
  EXPECT_TRUE(eventually([&] { return fs::exists(cwd / "Kestovane" / "logs" / "observe.jsonl"); }));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_for_exit(10s), 0);
}

TEST(ServiceCommand, OutsideTheServiceManagerItFails) {
  const auto run = run_program({KVX_AGENT_PATH, "service"}, "", {"PATH=/usr/bin:/bin"}, true);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "service dispatcher failed: IO error in winapi call\n");
}

}  // namespace
}  // namespace kvx::test
