#pragma once
// Device-signed requests: the device key signs a canonical text of the method, the path, the
// body's SHA-256 and the time, and three headers carry the certificate, the time and the
// signature. Every signed exchange with the backend goes through send_signed.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "device_key/signer.h"
#include "platform/clock.h"
#include "server_link/https_agent.h"

namespace kvx::server_link {

inline constexpr std::string_view kCertificateHeader = "X-KVX-Device-Certificate";
inline constexpr std::string_view kTimestampHeader = "X-KVX-Timestamp";
inline constexpr std::string_view kSignatureHeader = "X-KVX-Signature";
inline constexpr std::string_view kMalformedResponse = "malformed response";
inline constexpr std::string_view kSigningFailed = "request signing failed";
inline constexpr std::chrono::seconds kBytesTimeout{600};

// What a signed request needs; borrowed by every request.
struct ServerLink {
  std::string base_url;  // used unchanged
  device_key::Signer& signer;
  std::string certificate;  // device.crt exactly as stored
  const platform::Clock& clock;  // the signing time
  const std::atomic<bool>* stopping = nullptr;  // ends every request of the link once set
};

struct SignedHeaders {
  std::string certificate;  // Base64 of the whole PEM text
  std::string timestamp;    // "%Y-%m-%dT%H:%M:%SZ"
  std::string signature;    // Base64 of the DER signature over the canonical text
};

// The base URL without its trailing "/"s, then the path.
std::string join_url(std::string_view base_url, std::string_view path);

// The signing label and its newline, the method, the path, the body's SHA-256 in lower-case hex
// (each followed by a newline), then the timestamp.
std::string canonical_text(std::string_view method, std::string_view path, std::string_view body,
                           std::string_view timestamp);

// A key that refuses to sign gives "request signing failed" instead of headers that no server
// would accept.
Result<SignedHeaders> sign_request(ServerLink& link, std::string_view method, std::string_view path,
                                   std::string_view body, std::int64_t unix_seconds);

struct SignedRequest {
  std::string_view method = "POST";
  std::string_view path;   // signed; starts with "/"
  std::string_view query;  // appended to the URL as given ("?scope=..."), not signed
  std::string_view body;
  std::optional<std::string_view> content_type = "application/json";  // sent first when set
  std::vector<Header> leading_headers;  // after Content-Type, before the three signed headers
  std::vector<Header> extra_headers;    // after the three signed headers
  std::chrono::seconds timeout = kRequestTimeout;
  std::size_t body_limit = kAnswerLimit;
  bool download = false;
  BodySink body_sink{};
};

// Signs and sends one request and returns the answer whatever its status; the errors are those
// of sign_request and send_https.
Result<HttpAnswer> send_signed(ServerLink& link, const SignedRequest& request);

// The string at "error" then "code" of an error answer's parsed body; empty when there is none.
std::string answer_error_code(const nlohmann::json& body);

// A signed POST of a JSON body: "HTTP {status}" at 400 or above, else the body parsed as one JSON
// value (nested at most 64 levels) or "malformed response". A body that breaks off, or is longer
// than `limit`, is a transport failure like no answer at all.
Result<nlohmann::json> post_signed_json(ServerLink& link, std::string_view path, std::string_view body,
                                        std::size_t limit = kAnswerLimit);

// A signed POST whose answer is raw bytes, at most `limit` of them ("response too large").
Result<std::string> post_signed_bytes(ServerLink& link, std::string_view path, std::string_view body,
                                      std::size_t limit);

// The same request, its answer's bytes handed to the sink as they arrive (also those of an error
// answer, which then still fails with "HTTP {status}"), so a large download is never held whole.
Status post_signed_streamed(ServerLink& link, std::string_view path, std::string_view body, std::size_t limit,
                            BodySink sink);

}  // namespace kvx::server_link
