// The consent helper against the running service, over the real socket path.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "service_fixture.h"
#include "support/loopback_listener.h"

namespace kvx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ConsentHelperTest : public ServiceTest {
 protected:
  ProgramRun helper(std::vector<std::string> args, const std::string& as_nobody = "") {
    std::vector<std::string> argv;
    if (!as_nobody.empty()) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back(KVX_HELPER_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, "", {"PATH=/usr/bin:/bin"}, true);
  }
  std::string consent_file(const char* name) { return read_file(root / name); }
};

TEST_F(ConsentHelperTest, ARootGrantIsStoredWithRevisionOne) {
  auto agent = start_service(*this);
  const auto run = helper({"allow", "2.1"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "granted\n");
  ASSERT_TRUE(eventually([&] { return fs::exists(root / "consent.json"); }));
  const auto record = nlohmann::json::parse(consent_file("consent.json"));
  EXPECT_EQ(record["revision"], 1);
  EXPECT_EQ(record["granted"], true);
  EXPECT_EQ(record["policy_version"], "2.1");
  const auto floor = fs::path("/var/lib/kestovane-platform/registry/HKLM/SOFTWARE/Kestovane/Consent/telemetry.qword");
  EXPECT_EQ(fs::file_size(floor), 8u);
}

TEST_F(ConsentHelperTest, AnotherUserIsToldToRunElevated) {
  auto agent = start_service(*this);
  const auto run = helper({"allow", "2.1"}, "nobody");
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.err, "forbidden: run elevated\n");
  EXPECT_FALSE(fs::exists(root / "consent.json"));
}

TEST_F(ConsentHelperTest, SharingIsTwoGrants) {
  auto agent = start_service(*this);
  const auto run = helper({"allow", "3.0", "sharing"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "granted\n");
  ASSERT_TRUE(eventually([&] { return fs::exists(root / "consent.json") && fs::exists(root / "collective.json"); }));
  EXPECT_EQ(nlohmann::json::parse(consent_file("consent.json"))["policy_version"], "3.0");
  EXPECT_EQ(nlohmann::json::parse(consent_file("collective.json"))["granted"], true);
}

// Standard output a pipe whose reader is gone: the grant is made, the helper says it could not
// tell so with exit code 1, not by dying of SIGPIPE.
TEST_F(ConsentHelperTest, AClosedPipeAsOutputIsExitCodeOne) {
  auto agent = start_service(*this);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    char* const argv[] = {const_cast<char*>(KVX_HELPER_PATH), const_cast<char*>("allow"), const_cast<char*>("2.1"),
                          nullptr};
    execv(KVX_HELPER_PATH, argv);
    _exit(127);
  }
  ::close(out[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(eventually([&] { return fs::exists(root / "consent.json"); }));
}

TEST_F(ConsentHelperTest, WithoutAnAgentThereIsNoAnswerAfterAboutFiveSeconds) {
  const auto run = helper({"allow", "2.1"});
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_EQ(run.err, "service unavailable: no answer\n");
  EXPECT_GE(run.elapsed, 4900ms);
}

// The data folder full, the platform folder not: a grant is answered and raises the floor once.
// The loop, the latency probe and the pipe server each load network_probe.json while it cannot be
// written; none of them takes the older file for a rollback, and at the loop's first pass with space
// the file holds the grant. First with no file yet, then with the first grant's file in place.
TEST_F(ConsentHelperTest, AGrantOnAFullDataDiskIsKeptUntilThereIsSpace) {
  LoopbackListener backend(8);
  auto agent = start_service(
      *this, {"KVX_CORVEL_URL=https://127.0.0.1:" + std::to_string(backend.port()), "KVX_SAMPLE_MS=200"});
  const auto network_probe = [] {
    const auto reply = ask_service(R"({"op":"consent_status"})");
    return reply.is_object() && reply["ok"] == true ? std::optional(reply["network_probe"] == true) : std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return network_probe().has_value(); }));
  ASSERT_EQ(mount("tmpfs", program_data.c_str(), "tmpfs", MS_REMOUNT, "size=2m,mode=0755"), 0) << std::strerror(errno);
  const auto filler = program_data / "filler";

  for (std::uint64_t revision : {1u, 2u}) {
    SCOPED_TRACE(revision);
    fill_up(filler);
    const auto run = helper({"allow", "2.1", "network_probe"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ASSERT_TRUE(eventually([&] { return floor_of("network_probe") >= revision; }));
    for (int request = 0; request < 20; ++request) EXPECT_EQ(network_probe(), std::optional(false));
    EXPECT_EQ(floor_of("network_probe"), revision);

    fs::remove(filler);
    EXPECT_TRUE(eventually([&] { return network_probe() == std::optional(true); }));
    const auto record = nlohmann::json::parse(consent_file("network_probe.json"), nullptr, false);
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["granted"], true);
    EXPECT_EQ(record["revision"], revision);
    EXPECT_EQ(record["needs_reconfirm"], false);
    EXPECT_EQ(floor_of("network_probe"), revision);
  }
}

TEST_F(ConsentHelperTest, ASecondServiceCannotTakeThePipe) {
  auto first = start_service(*this);
  auto second = start_service(*this);
  // Under load the signal could otherwise come before the second instance has tried the socket.
  EXPECT_TRUE(eventually([&] {
    return read_file(root / "logs" / "errors.log").find("ipc pipe unavailable: ") != std::string::npos;
  }));
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait_for_exit(10s), 0);
  EXPECT_EQ(helper({"allow", "2.1"}).exit_code, 0) << "the first instance still serves";
}

}  // namespace
}  // namespace kvx::test
