#pragma once
// The one HTTPS client of the agent: a new connection per request, TLS 1.2 or 1.3 trusting only
// the built-in roots, host names verified, https only, no redirects followed, no proxy, HTTP/1.1.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kvx::server_link {

using Header = std::pair<std::string, std::string>;
using BodySink = std::function<Status(std::string_view)>;

inline constexpr std::string_view kTlsSetupFailed = "tls setup failed";
inline constexpr std::string_view kResponseTooLarge = "response too large";
inline constexpr std::string_view kStopping = "stopping";
inline constexpr std::chrono::seconds kRequestTimeout{20};
inline constexpr std::chrono::seconds kConnectTimeout{30};
// A JSON answer of the backend: a few small members, a certificate at most.
inline constexpr std::size_t kAnswerLimit = 64 * 1024;
// The status line and every header line together.
inline constexpr std::size_t kHeadLimit = 64 * 1024;

struct HttpRequest {
  std::string_view method;  // "GET" or "POST"
  std::string url;
  std::vector<Header> headers;  // sent in this order after the client's own Host
  std::string_view body;        // sent only with POST
  std::chrono::seconds timeout = kRequestTimeout;  // the whole request
  // Reading stops at limit + 1 bytes. Over a download's limit the request fails with "response
  // too large"; any other answer that large is no answer of the backend: a transport failure.
  std::size_t body_limit = kAnswerLimit;
  bool download = false;
  // When set, the body goes to it as it arrives instead of into the answer, whatever the status;
  // its error ends the transfer and is the request's error.
  BodySink body_sink{};
  // Once set (by the service's Stop), the request ends within about a second whatever the server
  // does; already set, it ends before connecting.
  const std::atomic<bool>* stopping = nullptr;
};

struct HttpAnswer {
  long status = 0;
  std::vector<Header> headers;
  std::string body;
  // From the start of the request until the TLS session was ready.
  std::chrono::microseconds tls_setup{0};

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

// A configured client for one request (the TLS settings and the HTTP settings); never reused.
class HttpsAgent {
 public:
  struct Handle;
  explicit HttpsAgent(std::unique_ptr<Handle> handle);
  HttpsAgent(HttpsAgent&&) noexcept;
  HttpsAgent& operator=(HttpsAgent&&) noexcept;
  ~HttpsAgent();
  Handle& handle() { return *handle_; }

 private:
  std::unique_ptr<Handle> handle_;
};

// "tls setup failed" when the client cannot be configured.
Result<HttpsAgent> https_agent(std::chrono::seconds timeout);

// Sends the request and reads the answer, whatever its status. Errors: "tls setup failed";
// "transport: {text}" when no answer head arrived (also for a URL that is not https, before
// anything is sent, a head over kHeadLimit, a body over a non-download's limit, and a stop before
// the head); "read: {text}" when the body broke off (or a stop came during it); "response too
// large" for a download over its limit. A body over its limit with a status of 400 or above comes
// back cut, as that answer is reported by its status.
Result<HttpAnswer> send_https(const HttpRequest& request);

}  // namespace kvx::server_link
