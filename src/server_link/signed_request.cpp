/*
 * Signs backend requests with the link's key and sends them through send_https. sign_request
 * builds the canonical text, signs it, converts the signature to DER and base64-encodes it
 * together with the certificate. send_signed places these three as headers between the caller's
 * leading and extra headers. The post_ helpers wrap send_signed for JSON, whole-byte and streamed
 * answers, and they turn statuses of 400 and above into errors.
 */
#include "server_link/signed_request.h"

#include "build_settings/build_settings.h"
#include "common/text.h"
#include "common/time_text.h"
#include "crypto/base64.h"
#include "crypto/hash.h"
#include "crypto/p256.h"
#include "json/reader.h"

namespace kvx::server_link {

std::string join_url(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url(base_url);
  url.append(path);
  return url;
}

// Five fields joined by newlines, with none after the timestamp: the signing label, the method,
// the path, the lower-case hex SHA-256 of the body (64 characters) and the timestamp. An empty
// body still contributes its digest.
std::string canonical_text(std::string_view method, std::string_view path, std::string_view body,
                           std::string_view timestamp) {
  const auto digest = crypto::sha256(body);
  std::string text;
  text.append(build_settings::request_signing_label()).append("\n");
  text.append(method).append("\n");
  text.append(path).append("\n");
  text.append(hex_lower({reinterpret_cast<const char*>(digest.data()), digest.size()})).append("\n");
  text.append(timestamp);
  return text;
}

Result<SignedHeaders> sign_request(ServerLink& link, std::string_view method, std::string_view path,
                                   std::string_view body, std::int64_t unix_seconds) {
  SignedHeaders headers;
  // One timestamp goes into both the signed text and the header, so the two always match.
  headers.timestamp = utc_time_text(unix_seconds);
  auto signature = link.signer.sign_checked(canonical_text(method, path, body, headers.timestamp));
  // A failed signature and a failed DER conversion give the same error.
  if (!signature) return fail(std::string(kSigningFailed));
  auto der = crypto::p256::signature_der(*signature);
  if (!der) return fail(std::string(kSigningFailed));
  headers.signature = crypto::base64_encode(*der);
  headers.certificate = crypto::base64_encode(link.certificate);
  return headers;
}

Result<HttpAnswer> send_signed(ServerLink& link, const SignedRequest& request) {
  auto signed_headers =
      sign_request(link, request.method, request.path, request.body, unix_seconds_of(link.clock.unix_nanoseconds()));
  if (!signed_headers) return fail(signed_headers.error());
  // The query string is appended to the URL only; the signed text covers the path without it.
  HttpRequest http{.method = request.method,
                   .url = join_url(link.base_url, request.path) + std::string(request.query),
                   .headers = {},
                   .body = request.body,
                   .timeout = request.timeout,
                   .body_limit = request.body_limit,
                   .download = request.download,
                   .body_sink = request.body_sink,
                   .stopping = link.stopping};
  // Header order: Content-Type, the leading headers, certificate, timestamp, signature, then the
  // extra headers. send_https sends them in this order.
  if (request.content_type) http.headers.emplace_back("Content-Type", std::string(*request.content_type));
  for (const auto& header : request.leading_headers) http.headers.push_back(header);
  http.headers.emplace_back(std::string(kCertificateHeader), std::move(signed_headers->certificate));
  http.headers.emplace_back(std::string(kTimestampHeader), std::move(signed_headers->timestamp));
  http.headers.emplace_back(std::string(kSignatureHeader), std::move(signed_headers->signature));
  for (const auto& header : request.extra_headers) http.headers.push_back(header);
  return send_https(http);
}

// Returns body.error.code when it is a string, and an empty string for any other shape:
// {"error":{"code":"x"}} gives "x".
std::string answer_error_code(const nlohmann::json& body) {
  if (!body.is_object()) return {};
  const auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return {};
  const auto code = error->find("code");
  if (code == error->end() || !code->is_string()) return {};
  return code->get<std::string>();
}

namespace {

Result<HttpAnswer> post_signed(ServerLink& link, std::string_view path, std::string_view body,
                               std::chrono::seconds timeout, std::size_t limit, bool download, BodySink sink = {}) {
  SignedRequest request;
  request.path = path;
  request.body = body;
  request.timeout = timeout;
  request.body_limit = limit;
  request.download = download;
  request.body_sink = std::move(sink);
  auto answer = send_signed(link, request);
  if (!answer) return answer;
  // An error status becomes the text "HTTP 404" for a 404, and the answer's body is dropped.
  if (answer->status >= 400) return fail("HTTP " + std::to_string(answer->status));
  return answer;
}

}  // namespace

Result<nlohmann::json> post_signed_json(ServerLink& link, std::string_view path, std::string_view body,
                                        std::size_t limit) {
  auto answer = post_signed(link, path, body, kRequestTimeout, limit, false);
  if (!answer) {
    // A JSON answer has no read form of its own: one that breaks off was never an answer.
    if (answer.error().starts_with("read: ")) return fail("transport", std::string_view(answer.error()).substr(6));
    return fail(answer.error());
  }
  auto value = json::parse_untrusted_text(answer->body);
  // Text that does not parse as JSON gives kMalformedResponse.
  if (value.is_discarded()) return fail(std::string(kMalformedResponse));
  return value;
}

Result<std::string> post_signed_bytes(ServerLink& link, std::string_view path, std::string_view body,
                                      std::size_t limit) {
  // Marked as a download, so an answer over the limit fails with kResponseTooLarge instead of a
  // transport error.
  auto answer = post_signed(link, path, body, kBytesTimeout, limit, true);
  if (!answer) return fail(answer.error());
  return std::move(answer->body);
}

Status post_signed_streamed(ServerLink& link, std::string_view path, std::string_view body, std::size_t limit,
                            BodySink sink) {
  // The body goes to the sink as it arrives, so only the status is checked here.
  auto answer = post_signed(link, path, body, kBytesTimeout, limit, true, std::move(sink));
  if (!answer) return fail(answer.error());
  return {};
}

}  // namespace kvx::server_link
