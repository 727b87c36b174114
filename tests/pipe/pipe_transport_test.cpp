#include "pipe/pipe_transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/local_socket.h"
#include "support/fake_clock.h"
#include "support/local_client.h"
#include "support/temp_dir.h"

namespace kvx::pipe {
namespace {

using std::chrono::milliseconds;
using test::LocalClient;

constexpr const char* kInvalid = "{\"error\":\"invalid_request\",\"ok\":false}\n";
constexpr const char* kEmptyRecent = "{\"findings\":[],\"ok\":true}\n";

// A listener in a temporary folder, served one client at a time on the test's own thread: each
// client writes what it wants before the server takes it, so nothing depends on timing. The
// pauses move a fake clock.
class PipeTransport : public ::testing::Test {
 protected:
  PipeTransport()
      : channel(service_cells::new_service_events()),
        server(ipc::new_pipe_server(dir.path(), channel.sender, service_cells::new_telemetry_revoked(),
                                    observe::new_recent_findings(256, clock, 1))) {
    timing.clock = &clock;
    timing.pause = [this](milliseconds pause) {
      pauses.push_back(pause);
      clock.advance(pause);
    };
  }
  void SetUp() override {
    auto opened = platform::os::listen_local_socket(socket_path());
    ASSERT_TRUE(opened) << opened.error();
    listener = std::move(*opened);
  }
  std::filesystem::path socket_path() const { return dir / "run" / "Kestovane.sock"; }
  void serve() { serve_next_client(*listener, server, timing); }
  // Sends, serves and returns what the client got back.
  std::string exchange(std::string_view bytes, bool close_write = false) {
    LocalClient client(socket_path());
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.send(bytes));
    if (close_write) client.shutdown_write();
    serve();
    return client.read_to_end();
  }
  milliseconds paused() const {
    milliseconds total{0};
    for (auto p : pauses) total += p;
    return total;
  }

  test::TempDir dir;
  test::FakeClock clock;
  service_cells::ServiceEventChannel channel;
  ipc::PipeServer server;
  PipeTiming timing;
  std::vector<milliseconds> pauses;
  std::unique_ptr<platform::LocalListener> listener;
};

TEST_F(PipeTransport, FramingCases) {
  const std::string at_limit = "{\"op\":\"recent\"}" + std::string(4096 - 15, ' ');
  struct Case {
    const char* name;
    std::string sent;
    bool close_write;
    std::string reply;
  };
  const Case cases[] = {
      {"line feed", "{\"op\":\"recent\"}\n", false, kEmptyRecent},
      {"CRLF", "{\"op\":\"recent\"}\r\n", false, kEmptyRecent},
      {"two CR", "{\"op\":\"recent\"}\r\r\n", false, kEmptyRecent},
      {"CR inside", "{\"op\":\r\"recent\"}\n", false, kEmptyRecent},
      {"no newline, then closed", "{\"op\":\"recent\"}", true, kEmptyRecent},
      {"bytes after the newline", "{\"op\":\"recent\"}\n{\"op\":\"load\"}\nmore", false, kEmptyRecent},
      {"empty line", "\n", false, kInvalid},
      {"not JSON", "hello\n", false, kInvalid},
      {"invalid UTF-8", "{\"op\":\"re\xc0\xafnt\"}\n", false, kInvalid},
      {"4096 bytes", at_limit + "\n", false, kEmptyRecent},
      {"4097 bytes", at_limit + " \n", false, ""},
      {"5000 bytes without newline", std::string(5000, 'x'), false, ""},
      {"5000 bytes without newline, closed", std::string(5000, 'x'), true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.sent, c.close_write), c.reply) << c.name;
}

TEST_F(PipeTransport, IdleClientIsDroppedAfterTwoSeconds) {
  LocalClient client(socket_path());
  const auto start = clock.monotonic();
  serve();
  EXPECT_EQ(client.read_to_end(), "");
  EXPECT_GE(clock.monotonic() - start, std::chrono::seconds(2));
  EXPECT_LT(clock.monotonic() - start, std::chrono::milliseconds(2100));
  EXPECT_EQ(pauses.front(), milliseconds(10));
}

TEST_F(PipeTransport, ClientThatClosesAtOnceCostsAPauseAndTheNextIsServed) {
  {
    LocalClient gone(socket_path());
    gone.close();
    serve();
  }
  EXPECT_EQ(pauses, std::vector<milliseconds>{milliseconds(100)});
  EXPECT_EQ(exchange("{\"op\":\"recent\"}\n"), kEmptyRecent);
}

TEST_F(PipeTransport, ReplyThenWaitsForTheCloseAtMostTwoSeconds) {
  LocalClient client(socket_path());
  ASSERT_TRUE(client.send("{\"op\":\"recent\"}\n"));
  const auto start = clock.monotonic();
  serve();  // the client never closes
  EXPECT_EQ(client.read_line(), kEmptyRecent);
  EXPECT_GE(clock.monotonic() - start, std::chrono::seconds(2));

  pauses.clear();
  EXPECT_EQ(exchange("{\"op\":\"recent\"}\n", true), kEmptyRecent);
  EXPECT_TRUE(pauses.empty()) << "a client that has closed is not waited for";
}

TEST_F(PipeTransport, CallerRightsComeFromThePeerCredentials) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const std::string grant = "{\"granted\":true,\"op\":\"consent\",\"policy_version\":\"2.1\"}\n";
  EXPECT_EQ(exchange(grant), "{\"ok\":true}\n");

  int to_parent[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(to_parent[0]);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    LocalClient client(socket_path());
    if (!client.connected() || !client.send(grant)) ::_exit(3);
    if (::write(to_parent[1], "R", 1) != 1) ::_exit(4);  // queued: the parent may serve now
    const auto reply = client.read_to_end();
    if (::write(to_parent[1], reply.data(), reply.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(to_parent[1]);
  char ready = 0;
  ASSERT_EQ(::read(to_parent[0], &ready, 1), 1);
  serve();
  std::string reply;
  char buffer[256];
  for (ssize_t n; (n = ::read(to_parent[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(to_parent[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(reply, "{\"error\":\"forbidden\",\"ok\":false}\n");
}

TEST(PipeCreation, SecondInstanceFailsAtTheLock) {
  test::TempDir dir;
  const auto path = dir / "run" / "Kestovane.sock";
  auto first = platform::os::listen_local_socket(path);
  ASSERT_TRUE(first) << first.error();
  auto second = platform::os::listen_local_socket(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Resource temporarily unavailable (os error 11)");
  LocalClient client(path);
  EXPECT_TRUE(client.connected()) << "the first instance still listens";
}

TEST(PipeCreation, FolderAndSocketModes) {
  test::TempDir dir;
  const auto path = dir / "run" / "Kestovane.sock";
  auto listener = platform::os::listen_local_socket(path);
  ASSERT_TRUE(listener) << listener.error();
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_TRUE(std::filesystem::exists(dir / "run" / "Kestovane.lock"));
}

TEST(PipeCreation, StaleSocketIsReplacedButNothingElse) {
  test::TempDir dir;
  const auto path = dir / "run" / "Kestovane.sock";
  { ASSERT_TRUE(platform::os::listen_local_socket(path)); }
  ASSERT_TRUE(std::filesystem::exists(path));
  auto again = platform::os::listen_local_socket(path);
  ASSERT_TRUE(again) << again.error();
  again->reset();

  std::filesystem::remove(path);
  test::write_file(path, "not a socket");
  const auto blocked = platform::os::listen_local_socket(path);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Address already in use (os error 98)");
  EXPECT_EQ(test::read_file(path), "not a socket");
}

TEST(PipeCreation, FolderWithAnotherModeIsRefused) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "run");
  ::chmod((dir / "run").c_str(), 0777);
  EXPECT_FALSE(platform::os::listen_local_socket(dir / "run" / "Kestovane.sock"));
  EXPECT_FALSE(platform::os::listen_local_socket(dir / std::string(120, 'x') / "Kestovane.sock"));
}

}  // namespace
}  // namespace kvx::pipe
