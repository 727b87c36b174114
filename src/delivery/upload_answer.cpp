/*
 * Maps the HTTP result of one batch upload onto UploadAnswer. A transport error becomes Failure,
 * and a status below 400 is Accepted only with a JSON body that parses. 429 and 503 become Wait
 * with their Retry-After seconds, and any other status is Rejected with the body's error code.
 */
#include "delivery/upload_answer.h"

#include "common/text.h"
#include "json/reader.h"
#include "server_link/signed_request.h"

namespace kvx::delivery {

std::uint64_t retry_after_seconds(std::optional<std::string_view> value) {
  if (!value) return kDefaultRetryAfterSeconds;
  // A header value of " 120 " gives 120.
  return parse_unsigned(trim_ascii(*value)).value_or(kDefaultRetryAfterSeconds);
}

UploadAnswer read_upload_answer(const Result<server_link::HttpAnswer>& answer) {
  if (!answer) return UploadAnswer::failure(answer.error());
  if (answer->status < 400) {
    if (json::parse_untrusted_text(answer->body).is_discarded()) {
      return UploadAnswer::failure(std::string(server_link::kMalformedResponse));
    }
    return UploadAnswer::accepted();
  }
  if (answer->status == 429 || answer->status == 503) {
    return UploadAnswer::wait(retry_after_seconds(answer->header("Retry-After")));
  }
  const auto body = json::parse_untrusted_text(answer->body);
  return UploadAnswer::rejected(answer->status, server_link::answer_error_code(body));
}

}  // namespace kvx::delivery
