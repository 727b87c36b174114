/*
 * Sends one HTTPS request per call through a freshly configured libcurl easy handle, and turns the
 * outcome into an answer or a tagged error. https_agent fixes the TLS, proxy, protocol and timeout
 * settings. send_https then adds the headers, callbacks and method, runs the transfer and
 * classifies what happened. The header, body and progress callbacks share one Reception on
 * send_https's stack, reached through libcurl's user pointer. Their flags are read only after
 * curl_easy_perform returns, and they are checked in a fixed order so that the most specific cause
 * wins.
 */
#include "server_link/https_agent.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "build_settings/build_settings.h"
#include "common/text.h"

namespace kvx::server_link {

// Kept on the heap so that the error buffer given to CURLOPT_ERRORBUFFER keeps its address when
// the owning HttpsAgent is moved. The destructor releases the easy handle.
struct HttpsAgent::Handle {
  CURL* curl = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

HttpsAgent::HttpsAgent(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// Defined here rather than in the header because unique_ptr needs Handle's complete type to
// destroy it.
HttpsAgent::HttpsAgent(HttpsAgent&&) noexcept = default;
HttpsAgent& HttpsAgent::operator=(HttpsAgent&&) noexcept = default;
HttpsAgent::~HttpsAgent() = default;

namespace {

bool is_https(std::string_view url) { return url.size() >= 8 && equal_ignoring_ascii_case(url.substr(0, 8), "https://"); }

bool global_init() {
  // The function-local static runs curl_global_init once, even across threads. A failed first
  // attempt is remembered and never retried.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// Owns a libcurl header list and frees it on scope exit. When an append fails, the previous list
// is kept, so whatever was already added is still freed.
class HeaderList {
 public:
  ~HeaderList() { curl_slist_free_all(list_); }
  bool add(const std::string& line) {
    auto* grown = curl_slist_append(list_, line.c_str());
    if (grown == nullptr) return false;
    list_ = grown;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

struct Reception {
  HttpAnswer answer;
  std::size_t limit = 0;
  const BodySink* sink = nullptr;
  const std::atomic<bool>* stopping = nullptr;
  // Counts body bytes accepted so far, whether they were stored or passed to the sink.
  std::size_t received = 0;
  std::size_t head_received = 0;
  std::optional<std::string> sink_error;
  bool head_complete = false;
  bool head_too_large = false;
  bool too_large = false;
};

bool stop_requested(const std::atomic<bool>* stopping) { return stopping != nullptr && stopping->load(); }

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& reception = *static_cast<Reception*>(user);
  const std::string_view line(data, size * count);
  reception.head_received += line.size();
  // The count includes the heads of interim answers. Returning a count other than the one given
  // makes libcurl end the transfer with an error, which send_https reports through head_too_large.
  if (reception.head_received > kHeadLimit) {
    reception.head_too_large = true;
    return 0;  // ends the transfer
  }
  if (line.starts_with("HTTP/")) {
    // A new head (after an interim answer) replaces what came before.
    reception.answer.headers.clear();
    reception.head_complete = false;
  } else if (line == "\r\n" || line == "\n") {
    reception.head_complete = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // Whitespace around the value is trimmed, and the name is kept as sent. Lines with no colon,
    // other than status lines and blank lines, are dropped.
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    reception.answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& reception = *static_cast<Reception*>(user);
  const std::size_t n = size * count;
  auto& body = reception.answer.body;
  // Example with limit 10, received 8 and a chunk of 5: 13 exceeds 10, so without a sink 3 bytes
  // are kept and the body holds 11 bytes. With a sink, nothing from that chunk reaches it.
  if (reception.received + n > reception.limit) {
    if (reception.sink == nullptr) body.append(data, std::min(n, reception.limit + 1 - body.size()));
    reception.too_large = true;
    return 0;  // ends the transfer: nothing beyond limit + 1 is read
  }
  reception.received += n;
  if (reception.sink == nullptr) {
    body.append(data, n);
  } else if (auto taken = (*reception.sink)({data, n}); !taken) {
    // Stored so that send_https reports the sink's own error instead of libcurl's write failure.
    reception.sink_error = std::move(taken.error());
    return 0;
  }
  return n;
}

// Called about once a second while nothing arrives, and more often during transfers.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which send_https maps to
  // the stop error.
  return stop_requested(static_cast<const Reception*>(user)->stopping) ? 1 : 0;
}

std::string error_text(const HttpsAgent::Handle& handle, CURLcode code) {
  std::string text = curl_easy_strerror(code);
  // Appends libcurl's detailed message, when there is one, to the generic text for the code.
  if (handle.error[0] != '\0') text.append(" (").append(handle.error).append(")");
  return text;
}

}  // namespace

// A linear search that stops at the first match, so a repeated header gives its first value.
std::optional<std::string_view> HttpAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

Result<HttpsAgent> https_agent(std::chrono::seconds timeout) {
  // Every setup failure, from init to any option below, gives the same text, and the handle is
  // freed on return.
  if (!global_init()) return fail(std::string(kTlsSetupFailed));
  auto handle = std::make_unique<HttpsAgent::Handle>();
  handle->curl = curl_easy_init();
  if (handle->curl == nullptr) return fail(std::string(kTlsSetupFailed));
  CURL* c = handle->curl;
  const auto roots = build_settings::tls_roots_pem();
  // CURL_BLOB_COPY makes libcurl keep its own copy, so the roots need not outlive this function.
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};
  // The && chain stops at the first option libcurl rejects. A timeout of zero seconds means
  // libcurl sets no overall limit.
  const bool configured =
      curl_easy_setopt(c, CURLOPT_ERRORBUFFER, handle->error) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      // Exactly the built-in roots: no system store, nothing from the environment.
      curl_easy_setopt(c, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
      // No proxy from the environment or anywhere else.
      curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOPROXY, "*") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kConnectTimeout.count())) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout.count())) == CURLE_OK;
  if (!configured) return fail(std::string(kTlsSetupFailed));
  return HttpsAgent(std::move(handle));
}

Result<HttpAnswer> send_https(const HttpRequest& request) {
  // Nothing travels in clear: another scheme fails before any connection is made.
  if (!is_https(request.url)) return fail("transport", "only https URLs are used");
  // Checked before any handle is built, so a stop that is already set costs no connection.
  if (stop_requested(request.stopping)) return fail("transport", kStopping);
  auto agent = https_agent(request.timeout);
  if (!agent) return fail(agent.error());
  auto& handle = agent->handle();
  CURL* c = handle.curl;

  HeaderList headers;
  bool has_content_type = false;
  bool listed = true;
  for (const auto& [name, value] : request.headers) {
    // After one append fails, the short-circuit skips every later add, and the request fails as a
    // setup error.
    listed = listed && headers.add(name + ": " + value);
    has_content_type = has_content_type || equal_ignoring_ascii_case(name, "Content-Type");
  }
  // The client's own additions stay out: no Accept, no Expect, no form Content-Type.
  listed = listed && headers.add("Accept:") && headers.add("Expect:");
  // A header given as "Name:" with nothing after the colon makes libcurl drop its own header of
  // that name. Content-Type is removed only when the caller supplied none.
  if (!has_content_type) listed = listed && headers.add("Content-Type:");
  if (!listed) return fail(std::string(kTlsSetupFailed));

  // Lives on this stack frame. libcurl uses the pointers to it only while curl_easy_perform runs
  // below.
  Reception reception;
  reception.limit = request.body_limit;
  reception.stopping = request.stopping;
  if (request.body_sink) reception.sink = &request.body_sink;
  bool configured = curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
                    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
                    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
                    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &reception) == CURLE_OK &&
                    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
                    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
                    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reception) == CURLE_OK &&
                    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
                    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reception) == CURLE_OK;
  // Any method other than "POST" is sent as GET, and its body is ignored. POSTFIELDS is not
  // copied, so request.body must stay valid until perform returns. The explicit size lets the body
  // contain zero bytes.
  if (request.method == "POST") {
    configured = configured && curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK &&
                 curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK &&
                 curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())) ==
                     CURLE_OK;
  } else {
    configured = configured && curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  }
  if (!configured) return fail(std::string(kTlsSetupFailed));

  const CURLcode code = curl_easy_perform(c);
  // Read whatever the outcome, and stays 0 when no status line arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reception.answer.status);
  curl_off_t tls_ready = 0;
  if (curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &tls_ready) == CURLE_OK) {
    reception.answer.tls_setup = std::chrono::microseconds(tls_ready);
  }
  // Checked first, because a sink error also ends the transfer with a write error code that would
  // otherwise read as a plain transport or read failure.
  if (reception.sink_error) return fail(std::move(*reception.sink_error));
  if (code == CURLE_ABORTED_BY_CALLBACK && stop_requested(request.stopping)) {
    // A stop after the head counts as a broken body, and a stop before it counts as a transport
    // failure.
    return fail(reception.head_complete ? "read" : "transport", kStopping);
  }
  if (reception.head_too_large) {
    return fail("transport", "answer head larger than " + std::to_string(kHeadLimit) + " bytes");
  }
  if (reception.too_large) {
    // An error answer is reported by its status; its cut body is of no further use.
    if (reception.head_complete && reception.answer.status >= 400) return std::move(reception.answer);
    if (request.download) return fail(std::string(kResponseTooLarge));
    return fail("transport", "answer larger than " + std::to_string(request.body_limit) + " bytes");
  }
  if (code != CURLE_OK) {
    // Whether the head finished decides the tag: before it, nothing usable arrived; after it, only
    // part of the body was lost.
    if (!reception.head_complete) return fail("transport", error_text(handle, code));
    return fail("read", error_text(handle, code));
  }
  return std::move(reception.answer);
}

}  // namespace kvx::server_link
