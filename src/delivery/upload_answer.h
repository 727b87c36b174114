#pragma once
// What the server's answer to one batch upload means for the delivery cycle.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "server_link/https_agent.h"

namespace kvx::delivery {

// Retry-After when it is absent or not a number of seconds (an HTTP date included).
inline constexpr std::uint64_t kDefaultRetryAfterSeconds = 60;

struct UploadAnswer {
  enum class Kind {
    Accepted,  // below 400 with a JSON body; a "duplicate" flag changes nothing
    Wait,      // 429 or 503
    Rejected,  // any other status
    Failure,   // no answer, no TLS, or an accepted status without a JSON body
  };
  Kind kind = Kind::Failure;
  std::uint64_t wait_seconds = 0;  // Wait: Retry-After as given, not yet limited
  long status = 0;                 // Rejected
  std::string text;                // Rejected: the body's error code (empty without one); Failure: why

  static UploadAnswer accepted() { return {Kind::Accepted, 0, 0, {}}; }
  static UploadAnswer wait(std::uint64_t seconds) { return {Kind::Wait, seconds, 0, {}}; }
  static UploadAnswer rejected(long status, std::string code) { return {Kind::Rejected, 0, status, std::move(code)}; }
  static UploadAnswer failure(std::string why) { return {Kind::Failure, 0, 0, std::move(why)}; }
};

// The header's value trimmed, as decimal seconds with one optional "+"; anything else (absent,
// empty, a date, beyond 64 bits) gives 60.
std::uint64_t retry_after_seconds(std::optional<std::string_view> value);

UploadAnswer read_upload_answer(const Result<server_link::HttpAnswer>& answer);

}  // namespace kvx::delivery
