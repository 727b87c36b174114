// The HTTPS client against servers that misbehave: each case must end in its error form, on its
// bound, holding no more than the bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "crypto/p256.h"
#include "device_key/signer.h"
#include "server_link/signed_request.h"
#include "support/fake_clock.h"
#include "support/hostile_server.h"

namespace kvx::server_link {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::HostileServer;

device_key::DeviceKey client_key() {
  const std::string scalar(32, '\x22');
  return device_key::DeviceKey(device_key::SoftwareDeviceKey{crypto::secret_of(scalar),
                                                             *crypto::p256::SigningKey::from_scalar(scalar)});
}

class HostileServerTest : public ::testing::Test {
 protected:
  ServerLink link_for(const HostileServer& server) {
    return {server.base_url(), signer_, "-----BEGIN CERTIFICATE-----\n", clock_, &stopping_};
  }

  // The time a call took, and its outcome.
  template <class F>
  static auto timed(F call) {
    const auto start = std::chrono::steady_clock::now();
    auto outcome = call();
    return std::pair(std::move(outcome), std::chrono::steady_clock::now() - start);
  }

  test::FakeClock clock_;
  device_key::DeviceKeySigner signer_{client_key()};
  std::atomic<bool> stopping_{false};
};

// A JSON exchange (the policy, release and pack-grant form) against each server. None of them may
// hold the call until its 20 s time-out: each fails on its own bound well before.
TEST_F(HostileServerTest, JsonExchangeFailsInItsFormOnItsBound) {
  struct Case {
    const char* mode;
    const char* certificate;
    const char* prefix;
    const char* contains;
    int requests;  // that reached the server
  } cases[] = {
      {"json", "tls/other-server", "transport: ", "issuer", 0},
      {"json", "tls/wrong-host-server", "transport: ", "subject name", 0},
      {"json", "tls/expired-server", "transport: ", "expired", 0},
      {"endless_headers", "tls/server", "transport: answer head larger than 65536 bytes", "", 1},
      {"bad_chunks", "tls/server", "transport: ", "chunked", 1},
      {"short_body", "tls/server", "transport: ", "partial", 1},
      // Not followed: its body is the answer.
      {"redirect", "tls/server", "malformed response", "", 1},
      // Not decoded: no Accept-Encoding is sent, so a compressed body cannot grow in the agent.
      {"gzip", "tls/server", "malformed response", "", 1},
      {"endless_body", "tls/server", "transport: answer larger than 65536 bytes", "", 1},
  };
  for (const auto& c : cases) {
    HostileServer server(c.mode, c.certificate);
    auto link = link_for(server);
    const auto [answer, took] = timed([&] { return post_signed_json(link, "/v1/devices/policy", "{}"); });
    ASSERT_FALSE(answer) << c.mode << " " << c.certificate;
    EXPECT_THAT(answer.error(), StartsWith(c.prefix)) << c.mode << " " << c.certificate;
    EXPECT_THAT(answer.error(), HasSubstr(c.contains)) << c.mode << " " << c.certificate;
    EXPECT_LT(took, 10s) << c.mode << " " << c.certificate;
    EXPECT_EQ(server.requests(), c.requests) << c.mode << " " << c.certificate;
  }
}

// Servers that send nothing, or next to nothing, end at the request's whole time-out, which no
// trickle of bytes extends.
TEST_F(HostileServerTest, StalledOrTricklingServerEndsAtTheWholeRequestTimeout) {
  for (const char* mode : {"tls_stall", "silence", "drip"}) {
    HostileServer server(mode);
    auto link = link_for(server);
    SignedRequest request;
    request.path = "/v1/devices/consent";
    request.body = "{}";
    request.timeout = 2s;
    const auto [answer, took] = timed([&] { return send_signed(link, request); });
    ASSERT_FALSE(answer) << mode;
    EXPECT_THAT(answer.error(), StartsWith("transport: ")) << mode;
    EXPECT_GE(took, 2s) << mode;
    EXPECT_LT(took, 10s) << mode;
  }
}

// Every entry point the callers use has a bound by default; only a download's limit gives its own
// text, and a caller may give a JSON answer a larger bound.
TEST_F(HostileServerTest, EndlessBodyStopsAtEachEntryPointsBound) {
  HostileServer server("endless_body");
  auto link = link_for(server);
  const auto unsigned_post = send_https({.method = "POST", .url = server.base_url() + "/v1/enrollment/complete",
                                         .headers = {}, .body = "{}"});
  EXPECT_EQ(unsigned_post.error(), "transport: answer larger than 65536 bytes");
  SignedRequest get;
  get.method = "GET";
  get.path = "/v1/devices/consent";
  get.content_type = std::nullopt;
  EXPECT_EQ(send_signed(link, get).error(), "transport: answer larger than 65536 bytes");
  EXPECT_EQ(post_signed_json(link, "/v1/devices/policy", "{}", 256 * 1024).error(),
            "transport: answer larger than 262144 bytes");
  EXPECT_EQ(post_signed_bytes(link, "/v1/devices/pack", "{}", 8 * 1024 * 1024).error(), "response too large");
  std::size_t streamed = 0;
  EXPECT_EQ(post_signed_streamed(link, "/v1/devices/release/package", "{}", 1024 * 1024,
                                 [&](std::string_view piece) -> Status {
                                   streamed += piece.size();
                                   return {};
                                 })
                .error(),
            "response too large");
  EXPECT_LE(streamed, 1024u * 1024u);
}

TEST_F(HostileServerTest, StopEndsAnExchangeInProgressWhateverItsTimeout) {
  struct Case {
    const char* mode;
    bool download;
    const char* error;
  } cases[] = {
      {"tls_stall", false, "transport: stopping"},
      {"silence", false, "transport: stopping"},
      {"drip", false, "transport: stopping"},
      {"silence", true, "transport: stopping"},
  };
  for (const auto& c : cases) {
    HostileServer server(c.mode);
    auto link = link_for(server);
    stopping_ = false;
    std::thread stop([&] {
      // The request is under way once the server holds its connection (or, stalled, before TLS).
      std::this_thread::sleep_for(300ms);
      stopping_ = true;
    });
    const auto [error, took] = timed([&] {
      return c.download ? post_signed_bytes(link, "/v1/devices/pack", "{}", 1 << 20).error()
                        : post_signed_json(link, "/v1/devices/policy", "{}").error();
    });
    stop.join();
    EXPECT_EQ(error, c.error) << c.mode;
    EXPECT_LT(took, 3s) << c.mode;
  }
}

TEST_F(HostileServerTest, StopDuringADownloadsBodyEndsItAsABrokenRead) {
  HostileServer server("endless_body");
  auto link = link_for(server);
  std::size_t received = 0;
  const auto sent = post_signed_streamed(link, "/v1/devices/release/package", "{}", std::size_t{1} << 40,
                                         [&](std::string_view piece) -> Status {
                                           received += piece.size();
                                           stopping_ = true;
                                           return {};
                                         });
  EXPECT_EQ(sent.error(), "read: stopping");
  EXPECT_GT(received, 0u);
}

TEST_F(HostileServerTest, NoRequestStartsOnceStopIsSet) {
  HostileServer server("json");
  auto link = link_for(server);
  stopping_ = true;
  EXPECT_EQ(post_signed_json(link, "/v1/devices/policy", "{}").error(), "transport: stopping");
  EXPECT_EQ(post_signed_bytes(link, "/v1/devices/pack", "{}", 10).error(), "transport: stopping");
  stopping_ = false;
  EXPECT_TRUE(post_signed_json(link, "/v1/devices/policy", "{}"));
  EXPECT_EQ(server.requests(), 1);
}

}  // namespace
}  // namespace kvx::server_link
