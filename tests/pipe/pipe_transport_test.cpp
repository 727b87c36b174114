/*
 * Drives the local-socket pipe server one client at a time through serve_next_client, with a fake
 * timing object so time-outs pass instantly on a fake clock, and checks listen_local_socket's
 * rules for the socket, its folder and its lock file. The fixture's exchange connects, sends a
 * request, optionally closes its write side, serves and collects the whole reply. A request is the
 * first line, at most 4096 bytes. Idle clients are dropped after two seconds, and after replying
 * the server waits up to two seconds for the client to close.
 */
#include "pipe/pipe_transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/local_socket.h"
#include "support/fake_clock.h"
#include "support/local_client.h"
#include "support/root_only.h"
#include "support/temp_dir.h"

namespace kvx::pipe {
namespace {

using std::chrono::milliseconds;
using test::LocalClient;

constexpr const char* kInvalid = "{\"error\":\"invalid_request\",\"ok\":false}\n";
constexpr const char* kEmptyRecent = "{\"findings\":[],\"ok\":true}\n";

// Waits look at the connection without waiting and move the fake clock instead.
class FakeTiming final : public PipeTiming {
 public:
  platform::Instant now() const override { return clock.monotonic(); }
  // Pauses are recorded and passed to the fake clock only, so tests can count them without
  // sleeping.
  void pause(milliseconds length) override {
    pauses.push_back(length);
    clock.advance(length);
  }
  void wait_for_input(platform::LocalConnection& connection, milliseconds limit) override {
    // A zero-length wait still lets the real connection take in what the client already sent; the
    // whole limit is then charged to the fake clock and recorded.
    connection.wait_for_input(milliseconds(0));
    waits.push_back(limit);
    clock.advance(limit);
  }
  bool wait_for_close(platform::LocalConnection& connection, milliseconds limit) override {
    // A client that has already closed ends the wait at once and records nothing; otherwise the
    // whole limit passes on the fake clock and the close is reported as not seen.
    if (connection.wait_for_close(milliseconds(0))) return true;
    waits.push_back(limit);
    clock.advance(limit);
    return false;
  }

  test::FakeClock clock;
  std::vector<milliseconds> pauses;
  std::vector<milliseconds> waits;
};

// A listener in a temporary folder, served one client at a time on the test's own thread: each
// client writes what it wants before the server takes it, so nothing depends on timing.
class PipeTransport : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir and timing exist before the server takes the
  // folder and the fake clock; the findings store reads that same clock.
  PipeTransport()
      : channel(service_cells::new_service_events()),
        server(ipc::new_pipe_server(dir.path(), channel.sender, service_cells::new_telemetry_revoked(),
                                    observe::new_recent_findings(256, timing.clock, 1), {})) {}
  void SetUp() override {
    // Opening here lets a failure stop the test with the system's error text.
    auto opened = platform::os::listen_local_socket(socket_path());
    ASSERT_TRUE(opened) << opened.error();
    listener = std::move(*opened);
  }
  std::filesystem::path socket_path() const { return dir / "run" / "Kestovane.sock"; }
  void serve() { serve_next_client(*listener, server, timing); }
  // Sends, serves and returns what the client got back.
  std::string exchange(std::string_view bytes, bool close_write = false) {
    // The client connects and writes before serve runs, so the server finds the whole request
    // waiting and no second thread is needed.
    LocalClient client(socket_path());
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.send(bytes));
    if (close_write) client.shutdown_write();
    serve();
    return client.read_to_end();
  }
  test::TempDir dir;
  FakeTiming timing;
  test::FakeClock& clock = timing.clock;
  service_cells::ServiceEventChannel channel;
  ipc::PipeServer server;
  std::unique_ptr<platform::LocalListener> listener;
};

TEST_F(PipeTransport, FramingCases) {
  // The 15-byte request padded with spaces is exactly 4096 bytes before its newline and is
  // answered; one more space (4097 bytes) gets the connection closed with no reply, so the limit
  // does not count the newline.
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
  // Only the first line is parsed: carriage returns, before the newline or inside the JSON, do not
  // spoil it, and anything after the first newline is ignored.
  for (const auto& c : cases) EXPECT_EQ(exchange(c.sent, c.close_write), c.reply) << c.name;
}

// With no request, the server checks in 10 ms steps and gives up once two seconds, but less than
// 2.1, have passed on the fake clock, without any pause.
TEST_F(PipeTransport, IdleClientIsDroppedAfterTwoSeconds) {
  LocalClient client(socket_path());
  const auto start = clock.monotonic();
  serve();
  EXPECT_EQ(client.read_to_end(), "");
  EXPECT_GE(clock.monotonic() - start, std::chrono::seconds(2));
  EXPECT_LT(clock.monotonic() - start, std::chrono::milliseconds(2100));
  EXPECT_EQ(timing.waits.front(), milliseconds(10));
  EXPECT_TRUE(timing.pauses.empty());
}

TEST_F(PipeTransport, ClientThatClosesAtOnceCostsAPauseAndTheNextIsServed) {
  {
    // A client that closes before sending anything costs the server one 100 ms pause, and the
    // listener then serves the next client normally.
    LocalClient gone(socket_path());
    gone.close();
    serve();
  }
  EXPECT_EQ(timing.pauses, std::vector<milliseconds>{milliseconds(100)});
  EXPECT_EQ(exchange("{\"op\":\"recent\"}\n"), kEmptyRecent);
}

TEST_F(PipeTransport, ReplyThenWaitsForTheCloseAtMostTwoSeconds) {
  LocalClient client(socket_path());
  ASSERT_TRUE(client.send("{\"op\":\"recent\"}\n"));
  const auto start = clock.monotonic();
  serve();  // the client never closes
  EXPECT_EQ(client.read_line(), kEmptyRecent);
  EXPECT_GE(clock.monotonic() - start, std::chrono::seconds(2));

  // Waits are cleared so only the next exchange's are counted; a client that has shut down its
  // write side is not waited for at all.
  timing.waits.clear();
  EXPECT_EQ(exchange("{\"op\":\"recent\"}\n", true), kEmptyRecent);
  EXPECT_TRUE(timing.waits.empty()) << "a client that has closed is not waited for";

  // Bytes left unread do not hide the close.
  LocalClient chatty(socket_path());
  ASSERT_TRUE(chatty.send("{\"op\":\"recent\"}\nand more"));
  chatty.shutdown_write();
  timing.waits.clear();
  serve();
  EXPECT_EQ(chatty.read_to_end(), kEmptyRecent);
  EXPECT_TRUE(timing.waits.empty());
}

TEST_F(PipeTransport, CallerRightsComeFromThePeerCredentials) {
  // Runs only as root, because the second connection is made as another user id.
  KVX_ROOT_ONLY("needs root to connect as another user");
  const std::string grant = "{\"granted\":true,\"op\":\"consent\",\"policy_version\":\"2.1\"}\n";
  EXPECT_EQ(exchange(grant), "{\"ok\":true}\n");

  // The same grant sent from user id 65534 is refused, so the caller's rights come from the peer's
  // credentials, not from the request text.
  const auto reply = test::exchange_as(65534, socket_path(), grant, [&] { serve(); });
  EXPECT_EQ(reply, "{\"error\":\"forbidden\",\"ok\":false}\n");
}

TEST(PipeCreation, SecondInstanceFailsAtTheLock) {
  test::TempDir dir;
  const auto path = dir / "run" / "Kestovane.sock";
  auto first = platform::os::listen_local_socket(path);
  ASSERT_TRUE(first) << first.error();
  // The second listen on the same path fails with the would-block error text, and the first
  // listener keeps accepting clients.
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
  // lstat gives the modes of the folder and socket themselves: the run folder is 0755, the socket
  // 0666, and a lock file named after the socket sits beside it.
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
  // The first listener was dropped at once, leaving its socket file behind; this call replaces
  // that stale socket.
  auto again = platform::os::listen_local_socket(path);
  ASSERT_TRUE(again) << again.error();
  again->reset();

  // A regular file in the socket's place is neither removed nor overwritten: listening fails with
  // the address-in-use text and the file's content is unchanged.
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
  // A socket path with a 120-character folder name in it is refused as well.
  EXPECT_FALSE(platform::os::listen_local_socket(dir / std::string(120, 'x') / "Kestovane.sock"));
}

}  // namespace
}  // namespace kvx::pipe
