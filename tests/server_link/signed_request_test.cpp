/*
 * Tests the signed-request layer against a local fake HTTPS backend that records every request it
 * gets, so each test can script answers by path and then inspect or count what arrived. The
 * fixture builds each ServerLink from a base URL, the one shared signer, a stub certificate PEM
 * and a fake clock, in that argument order. The cases cover the canonical text and its signature,
 * header order, the test CA's check of signed requests, status and redirect handling, size and
 * nesting limits, and the rule that only HTTPS is used and that proxy and trust settings from the
 * environment are ignored.
 */
#include "server_link/signed_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "build_settings/build_settings.h"
#include "common/text.h"
#include "crypto/hash.h"
#include "crypto/p256.h"
#include "device_csr/device_csr.h"
#include "device_ca_support/device_ca.h"
#include "device_key/signer.h"
#include "openssl_support/openssl_check.h"
#include "support/fake_backend.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/test_signing.h"

namespace kvx::server_link {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::FakeBackend;

// A stub PEM, not a certificate the test CA issued, so a backend that checks the issuer refuses it
// (HTTP 401 below); the link sends it base64-encoded, and tests compare it after decoding.
constexpr std::string_view kCertificate = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// Each call builds the same key from the same fixed 32-byte scalar, so the key at the CA test
// matches signer_ and a certificate issued for one serves requests signed by the other.
device_key::DeviceKey software_key() {
  const std::string scalar(32, '\x11');
  return device_key::DeviceKey(device_key::SoftwareDeviceKey{crypto::secret_of(scalar),
                                                             *crypto::p256::SigningKey::from_scalar(scalar)});
}

// Lowercase hex of the SHA-256 digest, the form the canonical text uses for its body-hash line.
std::string sha256_hex(std::string_view bytes) {
  const auto digest = crypto::sha256(bytes);
  return hex_lower({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

// Sets an environment variable for one scope.
class ScopedEnvironment {
 public:
  // setenv with overwrite 1 replaces any existing value, and the destructor unsets the variable
  // rather than restoring it, so a value set before the scope is gone after it; only the pointer
  // is stored, and every caller here passes a literal.
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnvironment() { unsetenv(name_); }

 private:
  const char* name_;
};

class SignedRequestTest : public ::testing::Test {
 protected:
  ServerLink link_for(std::string base_url) { return {std::move(base_url), signer_, std::string(kCertificate), clock_}; }

  test::FakeClock clock_;
  device_key::DeviceKeySigner signer_{software_key()};
  FakeBackend backend_;
};

// Only an object at "error" whose "code" is a string yields a code; every other shape, including a
// number code, a top-level code, an array and a discarded (failed-parse) value, yields the empty
// string.
TEST(AnswerErrorCode, TheStringAtErrorThenCode) {
  EXPECT_EQ(answer_error_code(nlohmann::json::parse(R"({"error":{"code":"consent_required","message":"x"}})")),
            "consent_required");
  for (const char* body : {"null", "\"x\"", R"({"error":"consent_required"})", R"({"error":{"code":7}})",
                           R"({"code":"consent_required"})", R"([{"error":{"code":"x"}}])"}) {
    EXPECT_EQ(answer_error_code(nlohmann::json::parse(body)), "") << body;
  }
  EXPECT_EQ(answer_error_code(nlohmann::json(nlohmann::json::value_t::discarded)), "");
}

// The text is the label, method, path, hex body hash and timestamp joined by newlines, with no
// trailing newline; the GET's empty body still adds a hash line, written out here as a fixed
// digest.
TEST_F(SignedRequestTest, CanonicalTextIsLabelMethodPathBodyHashAndTime) {
  const std::string label(build_settings::request_signing_label());
  EXPECT_EQ(canonical_text("POST", "/v1/devices/policy", "{}", "2026-12-16T10:00:00Z"),
            label + "\nPOST\n/v1/devices/policy\n" + sha256_hex("{}") + "\n2026-12-16T10:00:00Z");
  EXPECT_EQ(canonical_text("GET", "/v1/devices/consent", "", "2026-12-16T10:00:00Z"),
            label + "\nGET\n/v1/devices/consent\n"
                    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n2026-12-16T10:00:00Z");
}

// sign_request takes the Unix second explicitly, so two calls with the same key and second must
// give equal signatures, and the certificate field decodes back to the link's PEM.
TEST_F(SignedRequestTest, SameSecondGivesSameSignatureWithASoftwareKey) {
  auto link = link_for(backend_.base_url());
  clock_.set_unix_seconds(1'797'000'000);
  auto first = sign_request(link, "POST", "/v1/x", "{}", 1'797'000'000);
  auto second = sign_request(link, "POST", "/v1/x", "{}", 1'797'000'000);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->signature, second->signature);
  EXPECT_EQ(first->timestamp, "2026-12-11T14:40:00Z");
  EXPECT_EQ(test::openssl::unbase64(first->certificate), kCertificate);
}

TEST_F(SignedRequestTest, SignedPostCarriesTheThreeHeadersInOrderAndAVerifiableSignature) {
  backend_.script_json("/api/v1/devices/policy", R"({"ok":true})");
  // A base of ".../api//" joined with "/v1/devices/policy" yields the target
  // "/api/v1/devices/policy": the extra slash is dropped, as the scripted path and the raw request
  // line show.
  auto link = link_for(backend_.base_url() + "/api//");
  auto answer = post_signed_json(link, "/v1/devices/policy", "{}");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["ok"], true);

  const auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_THAT(request.raw, StartsWith("POST /api/v1/devices/policy HTTP/1.1\r\n"));
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  EXPECT_THAT(names, ::testing::ElementsAre("Host", "Content-Type", "X-KVX-Device-Certificate", "X-KVX-Timestamp",
                                            "X-KVX-Signature", "Content-Length"));
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.body, "{}");

  const auto timestamp = *request.header("X-KVX-Timestamp");
  EXPECT_EQ(timestamp, "2026-12-11T14:40:00Z");
  // The signature covers the link-relative path "/v1/devices/policy", not the "/api"-prefixed
  // target on the wire.
  const auto canonical = canonical_text("POST", "/v1/devices/policy", "{}", timestamp);
  EXPECT_TRUE(test::openssl::verify_p256_der(signer_.key().public_key(), canonical,
                                             test::openssl::unbase64(*request.header("X-KVX-Signature"))));
  EXPECT_EQ(test::openssl::unbase64(*request.header("X-KVX-Device-Certificate")), kCertificate);
}

// The test backend's check of device-signed requests takes the request as the agent signed it,
// with a certificate issued for its key, and refuses it with any signed part changed.
TEST_F(SignedRequestTest, TheTestBackendsCheckAcceptsTheRequestAsSignedAndNothingElse) {
  constexpr std::int64_t kNow = 1'797'000'000;
  clock_.set_unix_seconds(kNow);
  test::DeviceCa ca;
  auto key = software_key();
  // Issued at kNow, the same second the backend later checks against, so the certificate is valid
  // for the verify calls below.
  const auto certificate = ca.issue(*device_csr::build_device_csr(key), kNow);
  ASSERT_TRUE(certificate) << certificate.error();
  auto other_key = device_key::DeviceKey(device_key::SoftwareDeviceKey{
      crypto::secret_of(std::string(32, '\x22')), *crypto::p256::SigningKey::from_scalar(std::string(32, '\x22'))});
  const auto other_certificate = ca.issue(*device_csr::build_device_csr(other_key), kNow);
  ASSERT_TRUE(other_certificate) << other_certificate.error();
  EXPECT_EQ(ca.issue("-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n", kNow).error(),
            "certificate request: not a PEM certificate request");

  // The hook runs before the scripted answers: a request that fails the CA's check gets 401, and
  // nullopt lets the scripted JSON through, so the issued certificate succeeds while the stub link
  // below gets "HTTP 401".
  backend_.respond([&](const test::RecordedRequest& request) -> std::optional<test::ScriptedAnswer> {
    if (auto verified = ca.verify(request, kNow); !verified) return test::ScriptedAnswer{.status = 401, .headers = {}, .body = {}};
    return std::nullopt;
  });
  backend_.script_json("/v1/devices/policy", R"({"ok":true})");
  ServerLink link{backend_.base_url(), signer_, *certificate, clock_};
  auto answer = post_signed_json(link, "/v1/devices/policy", R"({"a":1})");
  ASSERT_TRUE(answer) << answer.error();
  auto stub_link = link_for(backend_.base_url());
  EXPECT_EQ(post_signed_json(stub_link, "/v1/devices/policy", "{}").error(), "HTTP 401");
  // The first recorded request is the accepted one signed with the issued certificate; it is
  // copied so each case can change its own copy.
  const auto sent = backend_.requests().at(0);

  // Replaces the value of every header with that name, leaving the header order as it is.
  const auto set_header = [](test::RecordedRequest& request, std::string_view name, std::string value) {
    for (auto& [key, old] : request.headers) {
      if (key == name) old = std::move(value);
    }
  };
  // Verification times bound the skew: checked 300 s before the signing time it passes, and 301 s
  // after it fails, the error giving the signing time minus the backend's time, -301 s. Any change
  // to body, path, method, timestamp or certificate breaks the signature, while an added query
  // does not.
  struct Case {
    const char* what;
    std::function<void(test::RecordedRequest&)> change;
    std::int64_t now;
    std::string error;
  } cases[] = {
      {"as sent", [](auto&) {}, kNow, ""},
      {"a query, which is not signed", [](auto& r) { r.target += "?scope=telemetry"; }, kNow, ""},
      {"the signing time at the edge of the skew", [](auto&) {}, kNow - 300, ""},
      {"the body", [](auto& r) { r.body += " "; }, kNow, "signature: does not verify over the canonical text with the enrolled key"},
      {"the path", [](auto& r) { r.target = "/v1/devices/release"; }, kNow, "signature: does not verify over the canonical text with the enrolled key"},
      {"the method", [](auto& r) { r.method = "GET"; }, kNow, "signature: does not verify over the canonical text with the enrolled key"},
      {"the timestamp", [&](auto& r) { set_header(r, kTimestampHeader, "2026-12-11T14:40:01Z"); }, kNow,
       "signature: does not verify over the canonical text with the enrolled key"},
      {"another device's certificate", [&](auto& r) { set_header(r, kCertificateHeader, test::base64(*other_certificate)); },
       kNow, "signature: does not verify over the canonical text with the enrolled key"},
      {"a certificate not issued", [&](auto& r) { set_header(r, kCertificateHeader, test::base64(kCertificate)); }, kNow,
       "certificate: not one the device CA issued"},
      {"a stale signing time", [](auto&) {}, kNow + 301, "timestamp: 2026-12-11T14:40:00Z is -301 s from the backend's time"},
      {"a signing time that is no time text", [&](auto& r) { set_header(r, kTimestampHeader, "1797000000"); }, kNow,
       "timestamp: 1797000000 is not a time text"},
      {"no signature", [](auto& r) { std::erase_if(r.headers, [](const auto& h) { return h.first == kSignatureHeader; }); },
       kNow, "X-KVX-Signature: not one header"},
      {"a second timestamp", [](auto& r) { r.headers.emplace_back("x-kvx-timestamp", "2026-12-11T14:40:00Z"); }, kNow,
       "X-KVX-Timestamp: not one header"},
  };
  // Each case starts from a fresh copy of the sent request, so one case's change never carries
  // into the next.
  for (const auto& c : cases) {
    auto request = sent;
    c.change(request);
    const auto verified = ca.verify(request, c.now);
    EXPECT_EQ(verified ? "" : verified.error(), c.error) << c.what;
  }
}

// Any non-success status becomes "HTTP " plus the code, whatever the body holds, for the JSON and
// bytes forms alike.
TEST_F(SignedRequestTest, ErrorStatusIsHttpAndItsCode) {
  backend_.script_json("/v1/x", R"({"error":"nope"})", 404);
  auto link = link_for(backend_.base_url());
  EXPECT_EQ(post_signed_json(link, "/v1/x", "{}").error(), "HTTP 404");
  EXPECT_EQ(post_signed_bytes(link, "/v1/x", "{}", 1).error(), "HTTP 404");
}

// A 302's own body is the answer: a JSON body is returned, a plain one is "malformed response",
// and only two requests arrive, so the Location target is never fetched.
TEST_F(SignedRequestTest, RedirectIsNotFollowedAndItsBodyIsTheAnswer) {
  backend_.script("/v1/x", {.status = 302, .headers = {{"Location", "/v1/elsewhere"}}, .body = R"({"moved":1})"});
  backend_.script_json("/v1/elsewhere", R"({"followed":1})");
  backend_.script("/v1/plain", {.status = 302, .headers = {{"Location", "/v1/elsewhere"}}, .body = "moved"});
  auto link = link_for(backend_.base_url());
  auto answer = post_signed_json(link, "/v1/x", "{}");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["moved"], 1);
  EXPECT_EQ(post_signed_json(link, "/v1/plain", "{}").error(), "malformed response");
  EXPECT_EQ(backend_.requests().size(), 2u);
}

// The limit is inclusive: a 10-byte body passes a limit of 10, and 11 bytes fail.
TEST_F(SignedRequestTest, BytesLimitAcceptsExactlyTheLimit) {
  backend_.script("/v1/ten", {.status = 200, .headers = {}, .body = "0123456789"});
  backend_.script("/v1/eleven", {.status = 200, .headers = {}, .body = "0123456789A"});
  auto link = link_for(backend_.base_url());
  EXPECT_EQ(post_signed_bytes(link, "/v1/ten", "{}", 10).value(), "0123456789");
  EXPECT_EQ(post_signed_bytes(link, "/v1/eleven", "{}", 10).error(), "response too large");
}

// Pieces reach the sink as they arrive, yet an answer over the limit leaves at most the limit in
// it; an error status gives "HTTP 410", whatever its body.
TEST_F(SignedRequestTest, StreamedAnswerGoesToTheSinkWithinTheLimit) {
  backend_.script("/v1/ten", {.status = 200, .headers = {}, .body = "0123456789"});
  backend_.script("/v1/eleven", {.status = 200, .headers = {}, .body = "0123456789A"});
  backend_.script_json("/v1/gone", R"({"error":"gone"})", 410);
  auto link = link_for(backend_.base_url());
  std::string received;
  const auto collect = [&](std::string_view piece) -> Status {
    received.append(piece);
    return {};
  };
  EXPECT_TRUE(post_signed_streamed(link, "/v1/ten", "{}", 10, collect));
  EXPECT_EQ(received, "0123456789");
  received.clear();
  EXPECT_EQ(post_signed_streamed(link, "/v1/eleven", "{}", 10, collect).error(), "response too large");
  EXPECT_LE(received.size(), 10u);
  EXPECT_EQ(post_signed_streamed(link, "/v1/gone", "{}", 100, collect).error(), "HTTP 410");
  // The sink's own failure ends the transfer and is the error.
  EXPECT_EQ(post_signed_streamed(link, "/v1/ten", "{}", 10,
                                 [](std::string_view) -> Status { return fail("No space left on device (os error 28)"); })
                .error(),
            "No space left on device (os error 28)");
}

// Nesting of 64 arrays parses and 65 is refused; brackets inside a string, even with an escaped
// quote after them, do not count toward the depth.
TEST_F(SignedRequestTest, JsonNestedDeeperThan64LevelsIsMalformed) {
  backend_.script_json("/v1/deep64", std::string(64, '[') + std::string(64, ']'));
  backend_.script_json("/v1/deep65", std::string(65, '[') + std::string(65, ']'));
  backend_.script_json("/v1/brackets-in-string", "[\"" + std::string(100, '[') + "\\\"\"]");
  auto link = link_for(backend_.base_url());
  EXPECT_TRUE(post_signed_json(link, "/v1/deep64", "{}"));
  EXPECT_EQ(post_signed_json(link, "/v1/deep65", "{}").error(), "malformed response");
  EXPECT_TRUE(post_signed_json(link, "/v1/brackets-in-string", "{}"));
}

// Bases that are not HTTPS fail with a transport error before any connection, even a plain-HTTP
// URL to the backend's own port, so the backend records nothing.
TEST_F(SignedRequestTest, OnlyHttpsBaseUrlsAreUsed) {
  for (const std::string& base : {"http://127.0.0.1:" + std::to_string(backend_.port()), std::string("file:///etc"),
                                 std::string("")}) {
    auto link = link_for(base);
    auto answer = post_signed_json(link, "/v1/x", "{}");
    ASSERT_FALSE(answer) << base;
    EXPECT_THAT(answer.error(), StartsWith("transport: ")) << base;
  }
  EXPECT_TRUE(backend_.requests().empty());
}

// All three proxy variables point at port 1; the call succeeding shows it went straight to the
// backend.
TEST_F(SignedRequestTest, EnvironmentProxyIsIgnored) {
  backend_.script_json("/v1/x", "{}");
  ScopedEnvironment https_proxy("https_proxy", "http://127.0.0.1:1");
  ScopedEnvironment all_proxy("ALL_PROXY", "http://127.0.0.1:1");
  ScopedEnvironment upper("HTTPS_PROXY", "http://127.0.0.1:1");
  auto link = link_for(backend_.base_url());
  auto answer = post_signed_json(link, "/v1/x", "{}");
  EXPECT_TRUE(answer) << answer.error();
}

// The untrusted backend's certificate chains to the other CA; pointing any of the three trust
// variables at that CA must still end in a certificate error.
TEST(UntrustedServer, TrustFromTheEnvironmentOrTheSystemIsNotUsed) {
  FakeBackend untrusted(FakeBackend::Certificate::untrusted);
  test::TempDir dir;
  const auto ca = test::fixture_path("tls/other-ca.crt");
  std::filesystem::copy_file(ca, dir / "other-ca.crt");
  // What OpenSSL's c_rehash would make, so the folder works as SSL_CERT_DIR.
  const auto hashed = test::run_program({"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", ca.string()});
  // The link is named after the subject hash that openssl prints, trimmed, plus ".0", the name
  // lookup in an SSL_CERT_DIR folder expects.
  std::filesystem::create_symlink("other-ca.crt", dir / (std::string(trim_ascii(hashed.out)) + ".0"));

  test::FakeClock clock;
  device_key::DeviceKeySigner signer{software_key()};
  ServerLink link{untrusted.base_url(), signer, std::string(kCertificate), clock};
  const std::pair<const char*, std::string> environments[] = {
      {"SSL_CERT_FILE", ca.string()}, {"SSL_CERT_DIR", dir.path().string()}, {"CURL_CA_BUNDLE", ca.string()}};
  for (const auto& [name, value] : environments) {
    ScopedEnvironment trust(name, value);
    auto answer = post_signed_json(link, "/v1/x", "{}");
    ASSERT_FALSE(answer) << name;
    EXPECT_THAT(answer.error(), StartsWith("transport: ")) << name;
    EXPECT_THAT(answer.error(), HasSubstr("certificate")) << name;
  }
  // The system store (here: the build machine's bundle) does not hold the test CA either way;
  // the embedded roots are the test CA alone.
  EXPECT_THAT(build_settings::tls_roots_pem(), HasSubstr("BEGIN CERTIFICATE"));
  // Nothing was recorded, so every attempt stopped at the TLS handshake, before a request was
  // sent.
  EXPECT_TRUE(untrusted.requests().empty());
}

}  // namespace
}  // namespace kvx::server_link
