// The running service beside users' FUSE mounts below /home and /tmp whose daemons never answer.
#include "service_fixture.h"
#include "support/held_fuse.h"

namespace kvx::test {
namespace {

constexpr unsigned kMounter = 65534;  // nobody: fusermount3 mounts only for a user it finds by name
constexpr unsigned kOtherUser = 2000;

// The reply to one request from a client running as the user (root for 0), or a discarded value
// when none came within the time.
nlohmann::json ask_as(unsigned user, const std::string& request) {
  const auto reply = exchange_as(user, "/run/kestovane/Kestovane.sock", request + "\n", [] {}, 20s);
  return nlohmann::json::parse(reply, nullptr, false);
}

bool answered(const nlohmann::json& reply) { return reply.is_object() && reply["ok"] == true; }

class HeldFuseTest : public ServiceTest {};

// A user mounts FUSE file systems with allow_other at /home/u/fx and /tmp/x whose daemons hold
// every attribute request: a look at either mount point waits for good, and a process in such a
// wait cannot be killed. Scans by root and by two users answer, other clients are served, and the
// service ends within 2 s of SIGTERM, as no call of the scan reaches a mount below its roots.
TEST_F(HeldFuseTest, ScansAnswerAndTheServiceStopsBesideMountsThatNeverAnswer) {
  // The scan's roots of this namespace alone: what the system holds there stays reachable (the
  // build may lie below /tmp), each entry a mount point that the scan passes over.
  ASSERT_EQ(fresh_folder_in_namespace("/home", "u", "/run/home-staging"), "");
  ASSERT_EQ(fresh_folder_in_namespace("/tmp", "x", "/run/tmp-staging"), "");
  ASSERT_EQ(fresh_folder_in_namespace("/var/tmp", "empty", "/run/var-tmp-staging"), "");
  const std::string pair(1'048'576, 'p');
  write_file("/home/u/one", pair);
  write_file("/home/u/two", pair);
  write_file("/home/w/mine", "ten bytes!");
  fs::create_directories("/home/u/fx");
  for (const char* path : {"/home/u", "/home/u/one", "/home/u/two", "/home/u/fx", "/tmp/x"}) {
    ASSERT_EQ(lchown(path, kMounter, kMounter), 0) << path;
  }
  for (const char* path : {"/home/w", "/home/w/mine"}) ASSERT_EQ(lchown(path, kOtherUser, kOtherUser), 0) << path;
  ASSERT_EQ(let_users_allow_other(tmp.path()), "");

  // Ended in this order: the mounts' daemons first, which lets every held request go, then the
  // processes that may wait on one.
  std::unique_ptr<Child> agent;
  std::vector<std::unique_ptr<Child>> lookers;
  HeldFuse home_mount(kMounter, "/home/u/fx");
  ASSERT_TRUE(home_mount.mounted()) << home_mount.output();
  HeldFuse tmp_mount(kMounter, "/tmp/x");
  ASSERT_TRUE(tmp_mount.mounted()) << tmp_mount.output();

  // The fixture holds: root's own look at either mount point is let in and then waits.
  for (const char* point : {"/home/u/fx", "/tmp/x"}) {
    lookers.push_back(std::make_unique<Child>(std::vector<std::string>{"/usr/bin/stat", point}, std::vector<std::string>{}));
  }
  ASSERT_TRUE(eventually([&] { return home_mount.held() == 1 && tmp_mount.held() == 1; }))
      << home_mount.output() << tmp_mount.output();
  for (const auto& looker : lookers) EXPECT_FALSE(looker->wait_for_exit(0ms).has_value());

  agent = start_service(*this);
  struct Scan {
    unsigned user;
    int files_scanned;
    int duplicate_groups;
  };
  for (const Scan scan : {Scan{0, 3, 1}, Scan{kMounter, 2, 1}, Scan{kOtherUser, 1, 0}}) {
    const auto reply = ask_as(scan.user, R"({"op":"storage_scan"})");
    EXPECT_TRUE(answered(reply)) << "no answer to user " << scan.user << ": " << reply.dump();
    if (!answered(reply)) continue;
    EXPECT_EQ(reply["files_scanned"], scan.files_scanned) << scan.user;
    EXPECT_EQ(reply["duplicate_groups"], scan.duplicate_groups) << scan.user;
  }
  EXPECT_TRUE(answered(ask_as(0, R"({"op":"service_status"})")));
  EXPECT_TRUE(eventually([] { return answered(ask_as(0, R"({"op":"consent_status"})")); }));
  EXPECT_EQ(home_mount.held(), 1) << "the service asked the mount below /home";
  EXPECT_EQ(tmp_mount.held(), 1) << "the service asked the mount below /tmp";

  const auto asked = std::chrono::steady_clock::now();
  agent->signal(SIGTERM);
  const auto exit_code = agent->wait_for_exit(2s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  std::fprintf(stderr, "SIGTERM to exit: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_EQ(exit_code, 0) << "still running 2 s after SIGTERM";

  // Let go, the lookers' requests are answered.
  home_mount.let_go();
  tmp_mount.let_go();
  for (const auto& looker : lookers) EXPECT_EQ(looker->wait_for_exit(15s), 0);
}

}  // namespace
}  // namespace kvx::test
