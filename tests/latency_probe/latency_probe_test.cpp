/*
 * Tests the network latency probe, which times one TCP connect only when the NetworkProbe consent
 * file grants without needing reconfirmation and no sensitive program is running, and which
 * otherwise reports NotAllowed or PausedProtected, or Failed when resolving fails. A counting
 * connector and a hooked registry key let tests see every network call and change consent between
 * the probe's two consent reads. The real Linux connector is then tried against a loopback
 * listener, a closed port and a full accept queue, to check the measured time, the timeout on an
 * injected clock and cancellation through the stop flag. The user-facing status texts and line
 * values are checked for each result.
 */
#include "latency_probe/latency_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/linux/system.h"
#include "platform/linux/tcp_connector.h"
#include "support/fake_clock.h"
#include "support/fake_registry.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"

namespace kvx::latency_probe {
namespace {

using consent_store::ConsentRecord;

// Records what the probe asks of the network without touching it.
class CountingConnector final : public platform::TcpConnector {
 public:
  // Hands back an empty address unless resolve_error is set, so time_connect is reached without
  // any real lookup.
  Result<platform::SocketAddress> resolve(std::string_view host, std::uint16_t port) override {
    ++resolves;
    last_host = host;
    last_port = port;
    if (resolve_error) return fail(*resolve_error);
    return platform::SocketAddress{};
  }
  Result<std::chrono::nanoseconds> time_connect(const platform::SocketAddress&, std::chrono::milliseconds limit,
                                                const std::atomic<bool>* stopping) override {
    ++connects;
    last_limit = limit;
    last_stopping = stopping;
    // A fixed 12,400,000 ns, which the probe must report as 12.4 ms.
    return std::chrono::nanoseconds(12'400'000);
  }
  int resolves = 0;
  int connects = 0;
  std::string last_host;
  std::uint16_t last_port = 0;
  std::chrono::milliseconds last_limit{};
  const std::atomic<bool>* last_stopping = nullptr;
  std::optional<std::string> resolve_error;
};

// A registry key that lets a test act between the probe's two consent reads.
class HookedKey final : public platform::QwordKey {
 public:
  // Reading consent reads this key, twice per probe as the test below counts, so on_read runs at
  // each consent read; the value returned is always 0.
  std::uint64_t read_qword(std::string_view) const override {
    if (on_read) on_read();
    return 0;
  }
  Status raise_qword(std::string_view, std::uint64_t) override { return {}; }
  std::function<void()> on_read;
};

class Probe : public ::testing::Test {
 protected:
  std::atomic<bool> stopping = false;
  ProbeTarget target(platform::TcpConnector& connector) {
    return ProbeTarget{consent_store::make_consent_store(dir.path(), consent_store::ConsentScope::NetworkProbe, key,
                                                         clock),
                       versions::ServerEndpoint{"corvel.example", 8443}, &connector, &stopping};
  }
  void store(bool granted, bool needs_reconfirm) {
    // The last field is needs_reconfirm; the file is written where the NetworkProbe store in
    // target() reads it.
    const ConsentRecord record{granted, "1", "2026-01-01T00:00:00Z", 1, false, 0, needs_reconfirm};
    test::write_file(dir / "network_probe.json", consent_store::serialize_consent_record(record));
  }

  test::TempDir dir;
  test::FakeClock clock;
  std::shared_ptr<HookedKey> key = std::make_shared<HookedKey>();
  CountingConnector connector;
};

TEST_F(Probe, ConsentAndSensitivePrograms) {
  enum class File { none, granted, reconfirm, withdrawn, garbage };
  struct Case {
    File file;
    bool sensitive;
    // Going by the cases, 0 is NotAllowed, 1 PausedProtected and 2 Measured.
    std::size_t expected;  // variant index
  };
  // A missing or incomplete file, a withdrawal and a grant that needs reconfirmation all count as
  // not allowed, and NotAllowed wins over a running sensitive program; only a plain grant is
  // paused by one.
  const Case cases[] = {
      {File::none, false, 0},      {File::none, true, 0},     {File::reconfirm, false, 0},
      {File::withdrawn, false, 0}, {File::garbage, false, 0}, {File::granted, true, 1},
      {File::granted, false, 2},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "network_probe.json");
    if (c.file == File::granted) store(true, false);
    if (c.file == File::reconfirm) store(true, true);
    if (c.file == File::withdrawn) store(false, false);
    if (c.file == File::garbage) test::write_file(dir / "network_probe.json", "{\"granted\":true}");
    // A new connector per case keeps counts from earlier cases out of the check below.
    CountingConnector fresh;
    const auto result = probe_latency(target(fresh), c.sensitive);
    EXPECT_EQ(result.index(), c.expected) << static_cast<int>(c.file) << " " << c.sensitive;
    EXPECT_EQ(fresh.connects, c.expected == 2 ? 1 : 0) << "no connection without consent or while paused";
  }
}

TEST_F(Probe, MeasuresTheConnectOnlyWithTheFiveSecondLimit) {
  store(true, false);
  const auto result = probe_latency(target(connector), false);
  ASSERT_TRUE(std::holds_alternative<Measured>(result));
  // 12,400,000 ns divided by 1,000,000 gives 12.4 ms.
  EXPECT_DOUBLE_EQ(std::get<Measured>(result).milliseconds, 12.4);
  EXPECT_EQ(connector.last_host, "corvel.example");
  EXPECT_EQ(connector.last_port, 8443);
  EXPECT_EQ(connector.last_limit, std::chrono::milliseconds(5000));
  // Passing the same pointer lets a service stop cut short a connect that is waiting.
  EXPECT_EQ(connector.last_stopping, &stopping) << "the service's stop reaches the connect";
}

TEST_F(Probe, ResolverFailureIsFailed) {
  store(true, false);
  connector.resolve_error = "no address";
  const auto result = probe_latency(target(connector), false);
  ASSERT_TRUE(std::holds_alternative<Failed>(result));
  // The resolver's message is carried unchanged into Failed, and no connect is tried.
  EXPECT_EQ(std::get<Failed>(result).error, "no address");
  EXPECT_EQ(connector.connects, 0);
}

TEST_F(Probe, ConsentIsReadAgainRightBeforeTheConnection) {
  // The first read sees a grant; the consent changes before the second read.
  store(true, false);
  int reads = 0;
  key->on_read = [&] {
    // The grant is replaced by a withdrawal during the first read, so the second read sees it and
    // the probe stops before resolving.
    if (++reads == 1) store(false, false);
  };
  EXPECT_TRUE(std::holds_alternative<NotAllowed>(probe_latency(target(connector), false)));
  EXPECT_EQ(connector.resolves, 0);

  // A sensitive program that started and ended between the reads does not pause this probe: the
  // tick's process listing decides, and it saw none.
  store(true, false);
  reads = 0;
  key->on_read = [&] { ++reads; };
  EXPECT_TRUE(std::holds_alternative<Measured>(probe_latency(target(connector), false)));
  EXPECT_EQ(reads, 2);
}

TEST(LatencyTexts, StatusTextsAndLineValues) {
  struct Case {
    LatencyProbeResult result;
    const char* value;
    const char* text;
  };
  // Milliseconds are rounded half to even here: 0.5 gives 0, 2.5 gives 2, 12.4 gives 12 and 12.6
  // gives 13.
  const Case cases[] = {
      {NotAllowed{}, "off",
       "Network latency is not measured: you have not allowed Kesto to send test connections."},
      {PausedProtected{}, "paused_protected",
       "Network latency measurement is paused while a banking, payment or password program is running."},
      {Measured{12.4}, "ok", "One test connection to the Kesto server took 12 ms. Nothing else was sent."},
      {Measured{0.5}, "ok", "One test connection to the Kesto server took 0 ms. Nothing else was sent."},
      {Measured{2.5}, "ok", "One test connection to the Kesto server took 2 ms. Nothing else was sent."},
      {Measured{12.6}, "ok", "One test connection to the Kesto server took 13 ms. Nothing else was sent."},
      {Failed{"x"}, "error",
       "The test connection to the Kesto server failed or timed out; no latency reading this time."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(latency_line_value(c.result), c.value);
    EXPECT_EQ(latency_status_text(c.result), c.text);
  }
}

using Listener = test::LoopbackListener;

// A monotonic clock that moves five seconds each time it is read.
class SteppingClock final : public platform::Clock {
 public:
  // Each read returns a time 5 s later than the last, so two reads are already a full 5000 ms
  // limit apart and a timeout needs no real waiting.
  platform::Instant monotonic() const override { return platform::Instant{} + std::chrono::seconds(5 * ++reads_); }
  std::int64_t unix_nanoseconds() const override { return 0; }
  std::uint64_t boot_milliseconds() const override { return 0; }

 private:
  mutable int reads_ = 0;
};

TEST(LinuxConnector, ListenerOnLoopbackIsMeasuredAndSentNothing) {
  Listener listener(4);
  auto connector = platform::os::make_tcp_connector(platform::os::real_clock());
  auto address = connector->resolve("127.0.0.1", listener.port());
  ASSERT_TRUE(address) << address.error();
  auto took = connector->time_connect(*address, std::chrono::milliseconds(5000), nullptr);
  ASSERT_TRUE(took) << took.error();
  EXPECT_GT(took->count(), 0);
  EXPECT_LT(*took, std::chrono::seconds(5));
  // The connection is still queued for accept after time_connect returns; a read of 0 bytes means
  // the peer closed without sending anything.
  const int accepted = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  char byte = 0;
  EXPECT_EQ(::read(accepted, &byte, 1), 0) << "closed at once without a byte";
  ::close(accepted);
}

TEST(LinuxConnector, RefusedPortAndLiterals) {
  Listener listener(1);
  const auto port = listener.port();
  // Closing the listener frees the port, so the connect is refused with ECONNREFUSED.
  listener.close();
  auto connector = platform::os::make_tcp_connector(platform::os::real_clock());
  auto address = connector->resolve("127.0.0.1", port);
  ASSERT_TRUE(address);
  auto took = connector->time_connect(*address, std::chrono::milliseconds(5000), nullptr);
  ASSERT_FALSE(took);
  EXPECT_EQ(took.error(), "Connection refused (os error 111)");

  auto v6 = connector->resolve("::1", 443);
  ASSERT_TRUE(v6) << v6.error();
  // The IPv6 literal yields an address whose length is that of sockaddr_in6.
  EXPECT_EQ(v6->length, sizeof(sockaddr_in6));
}

// A listener whose accept queue is full, so that a new connection's handshake is not answered.
class FullBacklog : public ::testing::Test {
 protected:
  void SetUp() override {
    address = *platform::os::make_tcp_connector(platform::os::real_clock())->resolve("127.0.0.1", listener.port());
    // Eight non-blocking connects occupy the accept queue; their results are ignored because they
    // only need to be pending.
    for (int i = 0; i < 8; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(address.bytes.data()), address.length);
      held.push_back(fd);
    }
  }
  void TearDown() override {
    for (int fd : held) ::close(fd);
  }
  Listener listener{0};
  platform::SocketAddress address;
  std::vector<int> held;
};

TEST_F(FullBacklog, TimesOutOnTheInjectedClock) {
  SteppingClock clock;
  auto connector = platform::os::make_tcp_connector(clock);
  auto took = connector->time_connect(address, std::chrono::milliseconds(5000), nullptr);
  ASSERT_FALSE(took);
  // The failure carries ETIMEDOUT, reached through the stepping clock rather than real time.
  EXPECT_EQ(took.error(), "Connection timed out (os error 110)");
}

// A stop ends the wait long before its limit; the clock never reaches the limit.
TEST_F(FullBacklog, AStopEndsTheWait) {
  test::FakeClock clock;
  std::atomic<bool> stopping = false;
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stopping = true;
  });
  auto connector = platform::os::make_tcp_connector(clock);
  // The flag is set after 50 ms of real time, so only polling the flag while waiting can end the
  // connect, which fails with ECANCELED.
  auto took = connector->time_connect(address, std::chrono::milliseconds(5000), &stopping);
  stop.join();
  ASSERT_FALSE(took);
  EXPECT_EQ(took.error(), "Operation canceled (os error 125)");
}

}  // namespace
}  // namespace kvx::latency_probe
