/*
 * Checks run_consent_helper's argument parsing, the request lines it sends and how replies map to
 * exit codes and messages, using a send function that records each line and returns canned
 * replies. exchange_over_socket is tested against Unix sockets in temp directories. A
 * ScriptedClock advances time only in its pauses, so five seconds of retrying take no real time.
 * One test joins the helper to this process's pipe server and checks that the decisions arrive on
 * the service channel.
 */
#include "consent_helper.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cstring>

#include <functional>
#include <sstream>
#include <thread>

#include "pipe/pipe_transport.h"
#include "platform/linux/local_socket.h"
#include "platform/linux/system.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace consent_helper {
namespace {

// Holds the exit code, stdout, stderr and every request line the helper handed to the send
// function.
struct Run {
  int code;
  std::string out;
  std::string err;
  std::vector<std::string> sent;
};

// Runs the helper against canned replies, one per request.
Run run(const std::vector<std::string>& args, std::vector<std::optional<std::string>> replies = {}) {
  Run result;
  std::ostringstream out, err;
  std::size_t next = 0;
  result.code = run_consent_helper(
      args,
      [&](const std::string& line) -> std::optional<std::string> {
        result.sent.push_back(line);
        // Once the replies run out, the send function returns nullopt, which the helper treats as
        // no answer (exit 4).
        return next < replies.size() ? replies[next++] : std::nullopt;
      },
      out, err);
  result.out = out.str();
  result.err = err.str();
  return result;
}

// Printed on stderr, with exit 2, for every rejected command line.
constexpr const char* kUsage =
    "usage: kvx-consent-helper allow <policy_version> [telemetry|collective_learning|network_probe|sharing]\n";

TEST(ConsentHelper, BadCommandLinesPrintTheUsageAndSendNothing) {
  // Rejected lines: the wrong number of words, words in the wrong case, a 33-character version,
  // versions containing '-', '_' or non-ASCII bytes, and empty words. A 32-character version is
  // accepted below.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"allow"},
      {"allow", "2.1", "telemetry", "extra"},
      {"Allow", "2.1"},
      {"allow", "123456789012345678901234567890123"},
      {"allow", "-1"},
      {"allow", "2_1"},
      {"allow", ""},
      {"allow", "2.1", "Telemetry"},
      {"allow", "2.1", ""},
      {"allow", "2\xc3\xa9"},
  };
  for (const auto& args : cases) {
    const auto result = run(args);
    EXPECT_EQ(result.code, 2) << testing::PrintToString(args);
    EXPECT_EQ(result.err, kUsage);
    EXPECT_TRUE(result.sent.empty());
  }
}

TEST(ConsentHelper, RequestsPerScopeWord) {
  const std::string ok = "{\"ok\":true}\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> sent;
  };
  // Without a scope word the request has no scope key. sharing sends two requests, the plain one
  // and then a collective_learning one, and each needs its own reply. Keys are written in sorted
  // order, and every line ends in a newline.
  const Case cases[] = {
      {{"allow", "2.1"}, {"{\"granted\":true,\"op\":\"consent\",\"policy_version\":\"2.1\"}\n"}},
      {{"allow", "12345678901234567890123456789012", "telemetry"},
       {"{\"granted\":true,\"op\":\"consent\",\"policy_version\":\"12345678901234567890123456789012\",\"scope\":"
        "\"telemetry\"}\n"}},
      {{"allow", "1+b", "network_probe"},
       {"{\"granted\":true,\"op\":\"consent\",\"policy_version\":\"1+b\",\"scope\":\"network_probe\"}\n"}},
      {{"allow", "3", "sharing"},
       {"{\"granted\":true,\"op\":\"consent\",\"policy_version\":\"3\"}\n",
        "{\"granted\":true,\"op\":\"consent\",\"policy_version\":\"3\",\"scope\":\"collective_learning\"}\n"}},
  };
  for (const auto& c : cases) {
    const auto result = run(c.args, {ok, ok});
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.out, "granted\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.sent, c.sent);
  }
}

TEST(ConsentHelper, RepliesAndExitCodes) {
  struct Case {
    std::optional<std::string> reply;
    int code;
    std::string err;
  };
  // Exit 0 only for ok true, 3 for a forbidden error and 4 for everything else. A reply may end in
  // any Unicode white space; any other trailing byte makes it unreadable.
  const Case cases[] = {
      {"{\"ok\":true,\"note\":1}\n", 0, ""},
      {"{\"ok\":true}  \r\n", 0, ""},
      {"{\"ok\":true}", 0, ""},
      // Any of Unicode's white space ends a reply: no-break space, next line, ideographic space.
      {"{\"ok\":true}\xC2\xA0\n", 0, ""},
      {"{\"ok\":true}\xC2\x85", 0, ""},
      {"{\"ok\":true}\xE3\x80\x80\r\n", 0, ""},
      {"{\"error\":\"forbidden\",\"ok\":false}\xE2\x80\xA8\xE2\x80\x80\n", 3, "forbidden: run elevated\n"},
      // Look-alikes are not white space: a zero width space, an overlong blank, a cut no-break space.
      {"{\"ok\":true}\xE2\x80\x8B\n", 4, "service unavailable: no answer\n"},
      {"{\"ok\":true}\xC0\xA0\n", 4, "service unavailable: no answer\n"},
      {"{\"ok\":true}\xA0\n", 4, "service unavailable: no answer\n"},
      {"{\"error\":\"forbidden\",\"ok\":false}\n", 3, "forbidden: run elevated\n"},
      {"{\"error\":\"unavailable\",\"ok\":false}\n", 4, "service unavailable: unavailable\n"},
      {"{\"ok\":false}\n", 4, "service unavailable: no answer\n"},
      {"{\"ok\":\"true\"}\n", 4, "service unavailable: no answer\n"},
      {"{\"error\":5}\n", 4, "service unavailable: no answer\n"},
      {"[true]\n", 4, "service unavailable: no answer\n"},
      {"nonsense\n", 4, "service unavailable: no answer\n"},
      {"{\"error\":\"\xff\"}\n", 4, "service unavailable: no answer\n"},
      {"", 4, "service unavailable: no answer\n"},
      // A NUL ends nothing and a byte-order mark starts nothing: neither is JSON.
      {std::string("{\"ok\":true}\0garbage\n", 20), 4, "service unavailable: no answer\n"},
      {std::string("{\"ok\":true}\0", 12), 4, "service unavailable: no answer\n"},
      {"\xEF\xBB\xBF{\"ok\":true}\n", 4, "service unavailable: no answer\n"},
      {std::nullopt, 4, "service unavailable: no answer\n"},
  };
  for (const auto& c : cases) {
    const auto result = run({"allow", "2.1"}, {c.reply});
    EXPECT_EQ(result.code, c.code) << testing::PrintToString(c.reply);
    EXPECT_EQ(result.err, c.err) << testing::PrintToString(c.reply);
    EXPECT_EQ(result.out, c.code == 0 ? "granted\n" : "");
  }
}

// The whole White_Space property and nothing else, checked against ICU's: every code point of the
// basic plane, where all of it lies, and a spread of the others, up to the last.
TEST(ConsentHelper, EveryUnicodeWhiteSpaceAndNothingElseEndsAReply) {
  std::size_t spaces = 0;
  // Steps by 1 through the basic plane and by 275 above it, reaching the last code point exactly.
  // Surrogates are skipped because UTF-8 cannot encode them.
  for (UChar32 c = 0; c <= 0x10FFFF; c += c < 0x10000 ? 1 : 275) {
    if (U_IS_SURROGATE(c)) continue;
    char encoded[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(encoded, length, c);
    const bool space = u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
    spaces += space;
    const auto result = run({"allow", "2.1"}, {"{\"ok\":true}" + std::string(encoded, length) + "\n"});
    ASSERT_EQ(result.code, space ? 0 : 4) << "U+" << std::hex << c;
  }
  // Pins the number of white space code points found, so the test cannot pass with ICU reporting
  // none.
  EXPECT_EQ(spaces, 25u);
}

// The first request fails as forbidden, so the collective request is never sent and the exit code
// is the first failure's.
TEST(ConsentHelper, SharingStopsAtTheFirstFailure) {
  const auto result = run({"allow", "3", "sharing"}, {"{\"error\":\"forbidden\",\"ok\":false}\n"});
  EXPECT_EQ(result.code, 3);
  EXPECT_EQ(result.sent.size(), 1u);
}

// Time passes only in the 5 ms pauses; a pause may also change the world, as an agent starting would.
struct ScriptedClock {
  std::chrono::steady_clock::time_point now{};
  int pauses = 0;
  std::function<void(int)> on_pause = [](int) {};

  // Each pause adds its length to now, then calls on_pause with the pause count, which starts at
  // 1.
  RetryClock retry_clock() {
    return {[this] { return now; },
            [this](std::chrono::milliseconds pause) {
              now += pause;
              on_pause(++pauses);
            }};
  }
};

// Binds a Unix stream socket at path and listens only when asked. The fd is returned even if a
// step failed, and any failure is reported to gtest. The path must fit in sun_path.
int bound_socket(const std::string& path, bool listening) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << path;
  if (listening && ::listen(fd, 4) != 0) ADD_FAILURE() << path;
  return fd;
}

// Whatever keeps the connect from succeeding, the helper tries again until 5 s have passed.
TEST(ConsentHelperClient, AnyConnectFailureIsRetriedForFiveSeconds) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& socket)> set_up;
  };
  std::vector<int> sockets;
  const Case cases[] = {
      {"no folder and no socket", [](const std::filesystem::path&) {}},
      {"its folder a plain file",
       [](const std::filesystem::path& socket) { kvx::test::write_file(socket.parent_path(), "x"); }},
      {"a plain file", [](const std::filesystem::path& socket) { kvx::test::write_file(socket, "x"); }},
      {"a socket nobody listens on",
       [&](const std::filesystem::path& socket) {
         std::filesystem::create_directories(socket.parent_path());
         sockets.push_back(bound_socket(socket.string(), false));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvx::test::TempDir dir;
    const auto socket = dir / "run" / "Kestovane.sock";
    c.set_up(socket);
    ScriptedClock clock;
    EXPECT_FALSE(exchange_over_socket(socket.string(), "{\"op\":\"consent\"}\n", clock.retry_clock()));
    // 1000 pauses of 5 ms reach exactly the 5 s limit, whichever way the connect failed.
    EXPECT_EQ(clock.now - std::chrono::steady_clock::time_point{}, std::chrono::seconds(5));
    EXPECT_EQ(clock.pauses, 1000);
  }
  // The bound sockets are closed only after every case has run, since the set_up lambda collected
  // their fds.
  for (int fd : sockets) ::close(fd);
}

TEST(ConsentHelperClient, AnAgentThatComesUpWithinFiveSecondsIsReached) {
  kvx::test::TempDir dir;
  const auto folder = dir / "run";
  const auto socket = folder / "Kestovane.sock";
  kvx::test::write_file(folder, "x");  // not yet the agent's folder
  int listener = -1;
  std::jthread agent;
  ScriptedClock clock;
  // At the 900th pause, 4.5 s in, the plain file gives way to a folder holding a listening socket
  // and a one-shot agent thread, so the next try connects.
  clock.on_pause = [&](int pause) {
    if (pause != 900) return;
    std::filesystem::remove(folder);
    std::filesystem::create_directories(folder);
    listener = bound_socket(socket.string(), true);
    agent = std::jthread([listener] {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      char buffer[256];
      (void)::recv(fd, buffer, sizeof buffer, 0);
      constexpr std::string_view reply = "{\"ok\":true}\n";
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
  };
  EXPECT_EQ(exchange_over_socket(socket.string(), "{\"op\":\"consent\"}\n", clock.retry_clock()),
            std::string("{\"ok\":true}\n"));
  // No pause follows the agent coming up, so the first try after it succeeded.
  EXPECT_EQ(clock.pauses, 900);
  // The thread exists only if pause 900 was reached. Shutting the listener first stops the join
  // from waiting forever.
  if (agent.joinable()) {
    ::shutdown(listener, SHUT_RDWR);  // wakes an accept that no connect reached
    agent.join();
    ::close(listener);
  }
}

// Over the socket, a reply line that ends in Unicode white space other than ASCII's is a grant.
TEST(ConsentHelperClient, RepliesEndingInUnicodeWhiteSpaceAreGrants) {
  for (const std::string space : {"\xC2\xA0", "\xE3\x80\x80", "\xC2\x85"}) {
    kvx::test::TempDir dir;
    const auto socket = (dir / "Kestovane.sock").string();
    const int listener = bound_socket(socket, true);
    // Each agent answers one connection with a reply ending in one of the non-ASCII white spaces,
    // using the real retry clock.
    std::jthread agent([listener, reply = "{\"ok\":true}" + space + "\n"] {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      char buffer[256];
      (void)::recv(fd, buffer, sizeof buffer, 0);
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
    std::ostringstream out, err;
    const int code = run_consent_helper(
        {"allow", "2.1"}, [&](const std::string& line) { return exchange_over_socket(socket, line, real_retry_clock()); },
        out, err);
    EXPECT_EQ(code, 0) << testing::PrintToString(space) << err.str();
    EXPECT_EQ(out.str(), "granted\n");
    agent.join();
    ::close(listener);
  }
}

// The helper's client against the agent's pipe server running in this process.
TEST(ConsentHelperClient, GrantsReachTheServiceLoop) {
  kvx::test::TempDir dir;
  kvx::test::FakeClock findings_clock;
  const auto socket_path = dir / "run" / "Kestovane.sock";
  auto channel = kvx::service_cells::new_service_events();
  auto open_server = [&] {
    return kvx::pipe::open_pipe_server(
        kvx::platform::os::system_local_sockets(), socket_path,
        kvx::ipc::new_pipe_server(dir.path(), channel.sender, kvx::service_cells::new_telemetry_revoked(),
                                  kvx::observe::new_recent_findings(256, findings_clock, 1), {}),
        kvx::platform::os::real_clock());
  };
  // A second server on the same path fails while the first one holds it open.
  ASSERT_TRUE(open_server());
  const auto second = open_server();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Resource temporarily unavailable (os error 11)");

  std::ostringstream out, err;
  // sharing sends the telemetry request and then the collective one. The server puts one
  // ConsentDecision on the channel for each, in that order.
  const int code = run_consent_helper(
      {"allow", "2.1", "sharing"},
      [&](const std::string& line) { return exchange_over_socket(socket_path, line, real_retry_clock()); }, out, err);
  EXPECT_EQ(code, 0) << err.str();
  EXPECT_EQ(out.str(), "granted\n");
  using kvx::consent_store::ConsentScope;
  // One deadline bounds both receives, so a missing event fails the test within 5 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto scope : {ConsentScope::Telemetry, ConsentScope::CollectiveLearning}) {
    auto received = channel.receiver.receive_until(deadline);
    ASSERT_EQ(received.kind, kvx::service_cells::Received::Kind::Message);
    EXPECT_EQ(std::get<kvx::service_cells::ConsentDecision>(*received.event),
              (kvx::service_cells::ConsentDecision{"2.1", scope, true}));
  }
}

// An agent whose backlog is full never accepts: the helper gives up after its 5 s, never hangs in
// a blocking connect.
TEST(ConsentHelperClient, AFullBacklogIsNoAnswer) {
  kvx::test::TempDir dir;
  const auto path = (dir / "Kestovane.sock").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::vector<int> queued;
  // Non-blocking connects fill the listener's backlog of 1 until a connect fails, so any further
  // connect cannot complete.
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  ScriptedClock clock;
  // The helper must give up after its 1000 scripted pauses. The 30 s real-time bound catches a
  // connect that blocks instead of failing.
  EXPECT_FALSE(exchange_over_socket(path, "{\"op\":\"consent\"}\n", clock.retry_clock()).has_value());
  EXPECT_EQ(clock.pauses, 1000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

}  // namespace
}  // namespace consent_helper
